// Rendering with QWidget::grab on widgets that are shown offscreen.
#include "console/gui/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPointer>
#include <QTextStream>

#include "console/gui/AddAccountDialog.h"
#include "console/gui/ConsoleMain.h"
#include "console/gui/DomainInfoDialog.h"
#include "console/gui/IpRangeDialog.h"
#include "console/gui/ServerPanel.h"
#include "console/gui/Tarvex_AccountPage.h"
#include "console/gui/Tarvex_AdvIdentity.h"
#include "console/gui/Tarvex_StatsPage.h"

namespace tarvex {

namespace {

bool Save(QWidget& widget, const QDir& directory, const QString& name) {
    widget.ensurePolished();
    const QString path = directory.filePath(name + ".png");
    // render() paints widgets that have no window of their own yet (the
    // popup menu) as well as shown ones.
    QPixmap pixmap(widget.size());
    pixmap.fill(Qt::transparent);
    widget.render(&pixmap);
    if (!pixmap.save(path)) {
        QTextStream(stderr) << "Tarvex_Config: cannot write " << path << "\n";
        return false;
    }
    return true;
}

QString FileName(int index, const QString& title) {
    QString name = title.toLower();
    name.replace(' ', '-');
    return QString("%1-%2").arg(index, 2, 10, QChar('0')).arg(name);
}

}  // namespace

int RenderScreenshots(ConsoleMain& console, const QString& path) {
    QDir directory(path);
    if (!directory.mkpath(".")) {
        QTextStream(stderr) << "Tarvex_Config: cannot create " << path << "\n";
        return 0;
    }
    int written = 0;

    // The menu as it opens from the icon: its states are asked for first.
    QMenu* menu = console.PopupMenu();
    emit menu->aboutToShow();
    menu->setAttribute(Qt::WA_DontShowOnScreen);
    menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    written += Save(*menu, directory, "00-menu");
    menu->hide();
    menu->setAttribute(Qt::WA_DontShowOnScreen, false);

    console.OpenPropertySheet();
    // A page that cannot work closes the sheet (no domain for Accounts).
    QPointer<ConsoleSheet> sheet = console.Sheet();
    // The server commands that stand in for the menu where the desktop has
    // no notification area, then the pages as the menu's "Open" shows them.
    if (ServerPanel* servers = sheet->Servers()) {
        sheet->resize(760, 560);
        QApplication::processEvents();
        written += Save(*servers, directory, "09-server-commands");
        servers->hide();
    }
    sheet->resize(760, 440);
    for (int i = 0; sheet && i < sheet->PageCount(); ++i) {
        // Each page as the store fills it, whether or not the page before
        // would pass its checks.
        sheet->ShowPage(i, false);
        QApplication::processEvents();
        if (!sheet) break;
        // The server's own counters, with its start date, when there are any.
        if (auto* stats = qobject_cast<Tarvex_StatsPage*>(sheet->Page(i))) {
            stats->CategoryList()->setCurrentText("Main");
        }
        const QString name = FileName(i + 1, sheet->Tabs()->tabText(i));
        written += Save(*sheet, directory, name);
    }

    // The dialogs, as their buttons open them.
    ConsoleUi& ui = console.Core().Ui();
    auto* domains = sheet ? qobject_cast<Tarvex_AdvIdentity*>(sheet->Page(6)) : nullptr;
    if (domains && domains->DomainList()->topLevelItemCount() > 1) {
        sheet->ShowPage(6);
        domains->DomainList()->setCurrentItem(domains->DomainList()->topLevelItem(1));
        domains->runDialog = [&](DomainInfoDialog& dialog) {
            dialog.show();
            QApplication::processEvents();
            written += Save(dialog, directory, "10-domain-information");
            return static_cast<int>(QDialog::Rejected);
        };
        domains->EditButton()->click();
    }
    IpRangeDialog range([&](const std::string& text) { ui.ShowWarning(text); }, nullptr);
    const char* parts[] = {"192", "168", "1", "1-50"};
    for (int i = 0; i < 4; ++i) range.PartField(i)->setText(parts[i]);
    range.show();
    QApplication::processEvents();
    written += Save(range, directory, "11-ip-address-ranges");
    AddAccountDialog account([](const std::string&) { return std::string(); }, [](const std::string&) {},
                             nullptr);
    account.NameEdit()->setText("ann");
    account.show();
    QApplication::processEvents();
    written += Save(account, directory, "12-add-new-account");
    return written;
}

}  // namespace tarvex
