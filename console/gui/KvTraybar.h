// The base of a program that lives in the notification area: a list of
// icon items (id, icon, tip), each shown as a QSystemTrayIcon, whose mouse
// events and timers become calls of virtual handlers that a derived class
// overrides.  The class and window names default to "KvTraybarClass" and
// "KvTraybarWindow"; the console names its single-instance socket after
// its window.
#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <map>
#include <memory>
#include <string>
#include <vector>

class KvTraybar : public QObject {
    Q_OBJECT
  public:
    // Tips are cut to this many characters, as the notification area shows.
    static constexpr std::size_t kMaxTipLength = 127;

    KvTraybar(std::string className, std::string windowName, QObject* parent = nullptr);
    ~KvTraybar() override;

    // Appends an item; false when the id exists or the icon is empty.
    bool AddIcon(int id, const QIcon& icon, bool ownsIcon);
    // Adds every item to the notification area, or takes them away; nothing
    // happens when they already are as asked.
    void ShowIcons(bool show);
    bool IsShown() const { return shown_; }
    int ShownCount() const { return shownCount_; }
    // Stores and shows the tip of item `id`.
    bool SetTip(int id, const std::string& text, std::string& error);
    const std::string& GetTip(int id) const;
    QSystemTrayIcon* TrayIcon(int id) const;

    const std::string& ClassName() const { return className_; }
    const std::string& WindowName() const { return windowName_; }

    // Timers by the caller's id.
    void StartTimer(int id, int periodMs);
    void StopTimer(int id);

  protected:
    virtual void OnLeftButtonUp(int id) {}
    virtual void OnLeftDoubleClick(int id) {}
    virtual void OnRightButtonUp(int id) {}
    virtual void OnMiddleButtonUp(int id) {}
    virtual void OnTimer(int id) {}

    void timerEvent(QTimerEvent* event) override;

  private:
    struct IconItem {
        int id = 0;
        QIcon icon;
        std::string tip;
        bool ownsIcon = false;
        std::unique_ptr<QSystemTrayIcon> tray;
    };
    IconItem* Find(int id);
    const IconItem* Find(int id) const;
    void Activated(int id, QSystemTrayIcon::ActivationReason reason);

    bool shown_ = false;
    int shownCount_ = 0;
    std::vector<IconItem> items_;
    std::string className_;
    std::string windowName_;
    std::map<int, int> timers_;  // our id -> Qt's
};
