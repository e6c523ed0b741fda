// Icon items on QSystemTrayIcon; Qt's activation reasons stand for the
// mouse messages (Trigger: left button up, DoubleClick, Context: right
// button up, MiddleClick).
#include "console/gui/KvTraybar.h"

#include <QTimerEvent>

#include <fmt/format.h>

// Keeps a list of icon items and gives each a QSystemTrayIcon only while the icons are shown.
// Items are added first and ShowIcons(true) then creates their tray objects; tips live in the
// items, so they can be set before that and survive hiding. Clicks arrive in Activated and Qt
// timer events in timerEvent, and both are turned into virtual handlers that receive the caller's
// own id.
KvTraybar::KvTraybar(std::string className, std::string windowName, QObject* parent)
    : QObject(parent), className_(std::move(className)), windowName_(std::move(windowName)) {
    // The names are replaced as a pair: if either is empty, both take their defaults.
    if (className_.empty() || windowName_.empty()) {
        className_ = "KvTraybarClass";
        windowName_ = "KvTraybarWindow";
    }
}

KvTraybar::~KvTraybar() {
    ShowIcons(false);
}

KvTraybar::IconItem* KvTraybar::Find(int id) {
    for (IconItem& item : items_) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

const KvTraybar::IconItem* KvTraybar::Find(int id) const {
    return const_cast<KvTraybar*>(this)->Find(id);
}

bool KvTraybar::AddIcon(int id, const QIcon& icon, bool ownsIcon) {
    // Ids must be unique because Find returns the first match.
    if (Find(id) || icon.isNull()) return false;
    IconItem item;
    item.id = id;
    item.icon = icon;
    item.ownsIcon = ownsIcon;
    items_.push_back(std::move(item));
    return true;
}

void KvTraybar::ShowIcons(bool show) {
    if (shown_ == show) return;
    shown_ = show;
    for (IconItem& item : items_) {
        if (show) {
            if (!item.tray) {
                item.tray = std::make_unique<QSystemTrayIcon>(item.icon);
                // The id is captured by value, since items_ may move its elements when it grows.
                connect(item.tray.get(), &QSystemTrayIcon::activated, this,
                        [this, id = item.id](QSystemTrayIcon::ActivationReason reason) {
                            Activated(id, reason);
                        });
            }
            if (!item.tip.empty()) item.tray->setToolTip(QString::fromStdString(item.tip));
            item.tray->show();
            ++shownCount_;
        } else if (item.tray) {
            item.tray->hide();
            // The tray object is destroyed, not just hidden, so pointers from TrayIcon end here;
            // the next show builds a new one and restores the tip from the item.
            item.tray.reset();
            --shownCount_;
        }
    }
}

bool KvTraybar::SetTip(int id, const std::string& text, std::string& error) {
    IconItem* item = Find(id);
    if (!item) {
        error = fmt::format("Unable to find item {} in local traybar list of {} items", id, items_.size());
        return false;
    }
    // A text of 200 characters keeps its first 127. While the icons are hidden the tip is only
    // stored, and ShowIcons applies it later.
    item->tip = text.substr(0, kMaxTipLength);
    if (shown_) {
        if (!item->tray) {
            error = fmt::format("Unable to modify traybar item {}.", id);
            return false;
        }
        item->tray->setToolTip(QString::fromStdString(item->tip));
    }
    return true;
}

const std::string& KvTraybar::GetTip(int id) const {
    // A static string, because the method returns a reference and an unknown id has no tip to
    // refer to.
    static const std::string none;
    const IconItem* item = Find(id);
    return item ? item->tip : none;
}

// The item keeps ownership; the result is null for an unknown id and while the icons are hidden.
QSystemTrayIcon* KvTraybar::TrayIcon(int id) const {
    const IconItem* item = Find(id);
    return item ? item->tray.get() : nullptr;
}

void KvTraybar::Activated(int id, QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            OnLeftButtonUp(id);
            break;
        case QSystemTrayIcon::DoubleClick:
            OnLeftDoubleClick(id);
            break;
        case QSystemTrayIcon::Context:
            OnRightButtonUp(id);
            break;
        case QSystemTrayIcon::MiddleClick:
            OnMiddleButtonUp(id);
            break;
        default:
            break;
    }
}

void KvTraybar::StartTimer(int id, int periodMs) {
    // A timer already running under this id is killed first; overwriting its entry would leave it
    // ticking with no way to stop it.
    StopTimer(id);
    timers_[id] = startTimer(periodMs);
}

void KvTraybar::StopTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    killTimer(it->second);
    timers_.erase(it);
}

void KvTraybar::timerEvent(QTimerEvent* event) {
    for (const auto& [id, qtId] : timers_) {
        if (qtId == event->timerId()) {
            OnTimer(id);
            // Returns straight after the handler, which may start or stop timers and so change the
            // map this loop walks.
            return;
        }
    }
    QObject::timerEvent(event);
}
