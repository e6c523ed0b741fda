// The Domain page: the server's host name, which is its primary domain
// (IdentityPageLogic does the work).  A failed save keeps the sheet here
// with the focus on the edit.
#pragma once

#include <QLineEdit>

#include "console/IdentityPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class Tarvex_IdentityPage : public ConsolePage, private DomainListener {
    Q_OBJECT
  public:
    Tarvex_IdentityPage(ConsoleCore& core, QWidget* parent);
    ~Tarvex_IdentityPage() override;

    QLineEdit* HostNameEdit() const { return edit_; }

    void OnInitDialog() override;
    void OnSetActive() override;
    bool OnKillActive() override;
    bool OnApply() override;
    bool IsModified() const override;

  private:
    void HostNameChanged(const std::string& name) override;
    void Show();

    ConsoleCore& core_;
    IdentityPageLogic logic_;
    QLineEdit* edit_;
};

}  // namespace tarvex
