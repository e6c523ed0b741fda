// OK and Cancel at the foot of a dialog, wired to its accept() and
// reject() (which the console's dialogs override with their checks).
#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>

namespace tarvex {

inline void AddOkCancelButtons(QDialog* dialog, QBoxLayout* layout) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace tarvex
