// "Ip Address Ranges": one address range, a part per field (192 . 168 .
// 1-50 . *).  OK checks every part with the range parser and stays open on
// the first that fails.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <array>
#include <functional>
#include <string>

namespace tarvex {

class IpRangeDialog : public QDialog {
    Q_OBJECT
  public:
    // `warn` shows a refusal.
    IpRangeDialog(std::function<void(const std::string&)> warn, QWidget* parent);

    QLineEdit* PartField(int index) const { return parts_[static_cast<std::size_t>(index)]; }
    // The range, once accepted.
    const std::string& Range() const { return range_; }

    void accept() override;

  private:
    std::function<void(const std::string&)> warn_;
    std::array<QLineEdit*, 4> parts_;
    std::string range_;
};

}  // namespace tarvex
