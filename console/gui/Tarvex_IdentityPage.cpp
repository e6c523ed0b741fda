// The Domain page's widgets over its logic.  The save's name lookup runs
// off the UI thread (the core's resolver is the front end's).
#include "console/gui/Tarvex_IdentityPage.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/gui/OffThread.h"

namespace tarvex {

// Edits the host name through logic_, which holds the current text and the saved value. Typing
// goes into the logic, and Show brings its text back on entry, on activation, after a save and on
// HostNameChanged. Leaving the page runs the save in OnKillActive, with the name lookup on another
// thread, and a failed save returns false.
Tarvex_IdentityPage::Tarvex_IdentityPage(ConsoleCore& core, QWidget* parent)
    : ConsolePage(parent), core_(core), logic_(core), edit_(new QLineEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        "The host name of this server is also its primary domain: mail to addresses in it is delivered "
        "here. Enter the name under which the server is known in the DNS (for example mail.example.org).",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    edit_->setObjectName("hostName");
    form->addRow("Host name:", edit_);
    layout->addLayout(form);
    layout->addStretch();
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        logic_.SetText(text.toStdString());
        emit Changed();
    });
}

// The core was handed this page's pointer in OnInitDialog, so it must be taken back before the
// page is gone.
Tarvex_IdentityPage::~Tarvex_IdentityPage() {
    core_.RemoveListener(this);
}

void Tarvex_IdentityPage::OnInitDialog() {
    logic_.Initialise();
    core_.AddListener(this);
    Show();
}

void Tarvex_IdentityPage::OnSetActive() {
    logic_.Activate();
    Show();
}

bool Tarvex_IdentityPage::OnKillActive() {
    logic_.SetText(edit_->text().toStdString());
    // The wait below keeps handling events, so the page is disabled to stop typing or clicks from
    // changing the name in mid-save.
    setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const Resolver& lookup = core_.Resolve();
    bool saved = logic_.Save([&lookup](const std::string& name) {
        using Addresses = std::optional<std::vector<std::string>>;
        // The worker gets its own copies of the resolver and the name. If the run yields no
        // result, the save sees an empty optional.
        auto found = WaitKeepingUiAlive(RunOffUiThread<Addresses>([lookup, name] { return lookup(name); }));
        return found ? *found : Addresses();
    });
    QApplication::restoreOverrideCursor();
    setEnabled(true);
    Show();
    // Focus comes after setEnabled(true), as a disabled edit cannot take it.
    if (!saved) edit_->setFocus();
    emit Changed();
    return saved;
}

bool Tarvex_IdentityPage::OnApply() {
    logic_.Apply();
    emit Changed();
    return true;
}

bool Tarvex_IdentityPage::IsModified() const {
    return logic_.Text() != logic_.SavedValue();
}

void Tarvex_IdentityPage::HostNameChanged(const std::string&) {
    Show();
}

void Tarvex_IdentityPage::Show() {
    QString text = QString::fromStdString(logic_.Text());
    // Setting an equal text would still move the cursor to the end and drop the undo history.
    if (edit_->text() != text) edit_->setText(text);
}

}  // namespace tarvex
