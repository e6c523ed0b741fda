// One page of the console's property sheet: initialised the first time it
// becomes active, told when it becomes active, asked to take its fields over
// when it is left (false keeps the sheet on it), and told to apply or
// cancel.  Pages tell the sheet when their pending changes change, so that
// Apply is enabled only while there is something to apply.
#pragma once

#include <QWidget>

namespace tarvex {

class ConsolePage : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

    // The sheet calls these; OnInitDialog runs once, before the first
    // OnSetActive.
    void EnsureInitialised() {
        if (initialised_) return;
        initialised_ = true;
        OnInitDialog();
    }
    bool IsInitialised() const { return initialised_; }

    virtual void OnInitDialog() {}
    virtual void OnSetActive() {}
    virtual bool OnKillActive() { return true; }
    virtual bool OnApply() { return true; }
    virtual void OnCancel() {}
    virtual bool IsModified() const { return false; }

  signals:
    // Pending changes came or went.
    void Changed();
    // The page cannot work (no domain for the Accounts page): the sheet
    // closes as if cancelled.
    void CloseRequested();

  private:
    bool initialised_ = false;
};

}  // namespace tarvex
