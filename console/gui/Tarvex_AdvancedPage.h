// The Access page: trusted and filtered address ranges with their "Add
// Range" and "Remove Range" buttons, the two block-list filters
// (AccessPageLogic does the work), and the TLS certificate with its expiry.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <array>
#include <functional>

#include "console/AccessPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class IpRangeDialog;

class Tarvex_AdvancedPage : public ConsolePage {
    Q_OBJECT
  public:
    using List = AccessPageLogic::List;

    Tarvex_AdvancedPage(ConsoleCore& core, QWidget* parent);

    QListWidget* RangeList(List list) const { return lists_[Index(list)]; }
    QPushButton* AddButton(List list) const { return add_[Index(list)]; }
    QPushButton* RemoveButton(List list) const { return remove_[Index(list)]; }
    QCheckBox* FilterCheck(int filter) const { return filterOn_[static_cast<std::size_t>(filter)]; }
    QLineEdit* FilterName(int filter) const { return filterName_[static_cast<std::size_t>(filter)]; }
    QLabel* CertificateText() const { return certificate_; }

    // Runs the "Ip Address Ranges" dialog (tests fill it in before it runs).
    std::function<int(IpRangeDialog&)> runDialog;

    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;
    bool IsModified() const override { return logic_.IsModified(); }

  private:
    static std::size_t Index(List list) { return static_cast<std::size_t>(list); }
    void AddRange(List list);
    void RemoveRange(List list);
    void Show();

    ConsoleCore& core_;
    AccessPageLogic logic_;
    std::array<QListWidget*, 2> lists_;
    std::array<QPushButton*, 2> add_;
    std::array<QPushButton*, 2> remove_;
    std::array<QCheckBox*, 2> filterOn_;
    std::array<QLineEdit*, 2> filterName_;
    QLabel* certificate_ = nullptr;
};

}  // namespace tarvex
