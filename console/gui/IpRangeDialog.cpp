// The range dialog's four fields and its check (RangeFromParts).
#include "console/gui/IpRangeDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/AccessPageLogic.h"
#include "console/gui/OkCancelButtons.h"

namespace tarvex {

// Collects an address range as four separate texts, one field per part with dots between them.
// accept() passes the texts to RangeFromParts and either stores the range and closes, or shows the
// message through warn_ and stays open.
IpRangeDialog::IpRangeDialog(std::function<void(const std::string&)> warn, QWidget* parent)
    : QDialog(parent), warn_(std::move(warn)) {
    setWindowTitle("Ip Address Ranges");
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(kRangeDialogText, this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0) row->addWidget(new QLabel(".", this));
        parts_[i] = new QLineEdit(this);
        parts_[i]->setMaximumWidth(80);
        row->addWidget(parts_[i]);
    }
    row->addStretch();
    layout->addLayout(row);
    AddOkCancelButtons(this, layout);
}

void IpRangeDialog::accept() {
    std::array<std::string, 4> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = parts_[i]->text().toStdString();
    RangeCheck check = RangeFromParts(parts);
    // An empty range stands for a refusal; failedPart then is the index, 0 to 3, of the field to
    // correct.
    if (check.range.empty()) {
        warn_(check.message);
        parts_[static_cast<std::size_t>(check.failedPart)]->setFocus();
        return;
    }
    // Written only on success, so Range() stays empty while no input has been accepted.
    range_ = check.range;
    QDialog::accept();
}

}  // namespace tarvex
