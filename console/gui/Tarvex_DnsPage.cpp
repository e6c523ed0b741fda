// The DNS page's widgets over its logic.
#include "console/gui/Tarvex_DnsPage.h"

#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tarvex {

// Edits two name server fields whose values are held in logic_; the widgets just display them.
// Typing goes from an edit into the logic, while OnInitDialog and the "Don't Know" button change
// the logic first and then call Show to copy it back. Leaving the page runs the logic's Save,
// whose refusal is passed on as false.
Tarvex_DnsPage::Tarvex_DnsPage(ConsoleCore& core, QWidget* parent)
    : ConsolePage(parent),
      logic_(core.Ui()),
      primary_(new QLineEdit(this)),
      secondary_(new QLineEdit(this)),
      dontKnow_(new QPushButton("Don't Know DNS Servers", this)) {
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        "The server looks up where to send mail with these name servers. Enter a name or an IPv4 "
        "address for each; the secondary one may stay empty.",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    form->addRow("Primary Host name:", primary_);
    form->addRow("Secondary Host name:", secondary_);
    layout->addLayout(form);
    layout->addWidget(dontKnow_, 0, Qt::AlignLeft);
    layout->addStretch();
    // textEdited fires for typing but not for setText, so Show can fill the edits without writing
    // back or announcing a change.
    connect(primary_, &QLineEdit::textEdited, this, [this](const QString& text) {
        logic_.SetPrimary(text.toStdString());
        emit Changed();
    });
    connect(secondary_, &QLineEdit::textEdited, this, [this](const QString& text) {
        logic_.SetSecondary(text.toStdString());
        emit Changed();
    });
    connect(dontKnow_, &QPushButton::clicked, this, [this] {
        logic_.FillKnownServers();
        Show();
        emit Changed();
    });
}

void Tarvex_DnsPage::OnInitDialog() {
    logic_.Initialise();
    Show();
}

// On refusal Save sets field to the entry at fault: 0 puts the focus on the primary edit, another
// value on the secondary.
bool Tarvex_DnsPage::OnKillActive() {
    int field = 0;
    if (logic_.Save(&field)) return true;
    (field == 0 ? primary_ : secondary_)->setFocus();
    return false;
}

bool Tarvex_DnsPage::OnApply() {
    bool applied = logic_.Apply();
    emit Changed();
    return applied;
}

void Tarvex_DnsPage::Show() {
    primary_->setText(QString::fromStdString(logic_.Primary()));
    secondary_->setText(QString::fromStdString(logic_.Secondary()));
}

}  // namespace tarvex
