// Introduction and About.
#include "console/gui/Tarvex_MainPage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarvex {

namespace {

// Builds two static pages out of word-wrapped labels stacked in a vertical layout, with a stretch
// at the end that keeps the text at the top. Neither page holds state or overrides a page event.
QLabel* Paragraph(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

Tarvex_MainPage::Tarvex_MainPage(QWidget* parent) : ConsolePage(parent) {
    auto* layout = new QVBoxLayout(this);
    // QLabel detects the tags as rich text, so the title comes out bold without a font change.
    auto* title = Paragraph("<b>Welcome to Tarvex</b>", this);
    layout->addWidget(title);
    layout->addWidget(Paragraph(
        "Tarvex is a mail server for your domains. It supports SMTP for sending and receiving mail, and "
        "POP3 and IMAP4 for reading it.",
        this));
    layout->addWidget(Paragraph(
        "To set it up you need three things: the domain name of this server (the Domain page), the addresses "
        "of your DNS servers (the DNS page) and the names of the e-mail accounts (the Accounts page).",
        this));
    layout->addWidget(Paragraph(
        "Once the SMTP server and the POP3 or IMAP4 server have been started, mail clients use the domain "
        "name as the name of both their incoming and their outgoing mail server.",
        this));
    layout->addStretch();
}

AboutPage::AboutPage(const std::string& version, QWidget* parent) : ConsolePage(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromStdString("Tarvex v" + version), this);
    // The sheet test finds the label by this object name.
    label->setObjectName("version");
    // font() gives a copy, so the changes need setFont to take effect. The size grows by half: 10
    // points become 15.
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    label->setFont(font);
    layout->addWidget(label);
    layout->addWidget(Paragraph("The configuration console of the Tarvex mail server.", this));
    layout->addStretch();
}

}  // namespace tarvex
