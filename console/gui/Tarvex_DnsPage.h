// The DNS page: the primary and secondary name servers of the server's DNS
// client, and "Don't Know DNS Servers" (DnsPageLogic does the work).
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "console/ConsoleCore.h"
#include "console/DnsPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class Tarvex_DnsPage : public ConsolePage {
    Q_OBJECT
  public:
    Tarvex_DnsPage(ConsoleCore& core, QWidget* parent);

    QLineEdit* PrimaryEdit() const { return primary_; }
    QLineEdit* SecondaryEdit() const { return secondary_; }
    QPushButton* DontKnowButton() const { return dontKnow_; }

    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;
    bool IsModified() const override { return logic_.IsModified(); }

  private:
    void Show();

    DnsPageLogic logic_;
    QLineEdit* primary_;
    QLineEdit* secondary_;
    QPushButton* dontKnow_;
};

}  // namespace tarvex
