// The Accounts page's widgets over its logic.  Showing the logic's state
// sets the widgets with `showing_` set, so that the widgets' own signals are
// told apart from the operator's choices.
#include "console/gui/Tarvex_AccountPage.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "console/gui/AddAccountDialog.h"

namespace tarvex {

// Puts the account list, the domain choice and the fields of one account on screen, with every
// decision left to the logic object. Operator actions go to logic_, and Show then rebuilds the
// widgets from it; typing in the text fields is passed on without a rebuild. OnInitDialog must
// succeed before the page listens for domain changes, each of which also leads to Show. The
// showing_ flag separates a rebuild from a real choice.
Tarvex_AccountPage::Tarvex_AccountPage(ConsoleCore& core, QWidget* parent)
    : ConsolePage(parent),
      core_(core),
      logic_(core),
      domains_(new QComboBox(this)),
      accounts_(new QTreeWidget(this)),
      add_(new QPushButton("Add Account", this)),
      delete_(new QPushButton("Delete Account", this)),
      setPassword_(new QPushButton("Set Password", this)),
      name_(new QLineEdit(this)),
      types_{new QRadioButton("User", this), new QRadioButton("Alias", this),
             new QRadioButton("Forward", this)},
      description_(new QLineEdit(this)),
      extraLabel_(new QLabel("Extra:", this)),
      extra_(new QLineEdit(this)) {
    runDialog = [](AddAccountDialog& dialog) { return dialog.exec(); };
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    auto* domainRow = new QFormLayout;
    domainRow->addRow("Domain:", domains_);
    left->addLayout(domainRow);
    accounts_->setColumnCount(2);
    accounts_->setHeaderLabels({"Account", "Description"});
    accounts_->setRootIsDecorated(false);
    accounts_->header()->setSectionResizeMode(QHeaderView::Stretch);
    left->addWidget(accounts_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(delete_);
    left->addLayout(buttons);
    layout->addLayout(left, 3);

    auto* right = new QFormLayout;
    name_->setReadOnly(true);
    right->addRow("Account:", name_);
    auto* typeRow = new QHBoxLayout;
    for (QRadioButton* button : types_) {
        // Display only: the type is fixed once the account exists, and no
        // account shows no type.
        button->setEnabled(false);
        button->setAutoExclusive(false);
        typeRow->addWidget(button);
    }
    right->addRow("Type:", typeRow);
    right->addRow("Description:", description_);
    right->addRow(extraLabel_, extra_);
    setPassword_->hide();
    right->addRow(setPassword_);
    layout->addLayout(right, 2);

    connect(domains_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Show clears and refills the combo box, which emits this signal too. Without the check,
        // those changes would be taken for a new domain and Show would call itself again.
        if (showing_) return;
        logic_.ChooseDomain(index);
        Show();
    });
    connect(accounts_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (showing_) return;
        // A null item means that no row is current, and the logic is told so with -1.
        logic_.RowSelected(item ? accounts_->indexOfTopLevelItem(item) : -1);
        Show();
    });
    // textEdited fires for typing but not for setText, so this handler needs no showing_ check.
    // Show is not called here, as resetting the text would move the operator's cursor.
    connect(description_, &QLineEdit::textEdited, this, [this](const QString& text) {
        logic_.EditDescription(text.toStdString());
        emit Changed();
    });
    connect(extra_, &QLineEdit::textEdited, this, [this](const QString& text) {
        logic_.EditExtra(text.toStdString());
        emit Changed();
    });
    connect(add_, &QPushButton::clicked, this, &Tarvex_AccountPage::AddAccount);
    connect(delete_, &QPushButton::clicked, this, [this] {
        logic_.DeleteAccount();
        Show();
    });
}

// The core holds a pointer to this page, which must be withdrawn before the page goes. This also
// runs when OnInitDialog gave up before registering.
Tarvex_AccountPage::~Tarvex_AccountPage() {
    core_.RemoveListener(this);
}

// On failure the page asks to be closed and stays unregistered, so no domain change can trigger
// Show on a page whose logic did not start.
void Tarvex_AccountPage::OnInitDialog() {
    if (!logic_.Initialise()) {
        emit CloseRequested();
        return;
    }
    core_.AddListener(this);
    Show();
}

void Tarvex_AccountPage::OnSetActive() {
    accounts_->setFocus();
}

bool Tarvex_AccountPage::OnApply() {
    logic_.Apply();
    // Rebuilds from the logic, so the fields show what it holds after applying, not what was last
    // typed.
    Show();
    return true;
}

void Tarvex_AccountPage::OnCancel() {
    logic_.Cancel();
}

// The dialog gets the name check and the warning box as callbacks, so it can test a name while it
// is still open. Name and type are read after acceptance, while the dialog object still exists.
void Tarvex_AccountPage::AddAccount() {
    AddAccountDialog dialog([this](const std::string& name) { return logic_.CheckNewAccount(name); },
                            [this](const std::string& warning) { core_.Ui().ShowWarning(warning); }, this);
    if (runDialog(dialog) != QDialog::Accepted) return;
    logic_.AddAccount(dialog.Name(), dialog.Type());
    Show();
}

// Redraws everything from the logic, whatever changed. Rows are added in the logic's order,
// because a row's position is the index exchanged with it in both directions.
void Tarvex_AccountPage::Show() {
    showing_ = true;
    domains_->clear();
    for (const std::string& domain : logic_.Domains()) domains_->addItem(QString::fromStdString(domain));
    // An index of -1 leaves the combo box without a choice.
    domains_->setCurrentIndex(logic_.DomainIndex());
    accounts_->clear();
    for (const auto& row : logic_.Rows()) {
        accounts_->addTopLevelItem(
            new QTreeWidgetItem({QString::fromStdString(row.name), QString::fromStdString(row.description)}));
    }
    const int selected = logic_.Selected();
    if (selected >= 0) {
        QTreeWidgetItem* item = accounts_->topLevelItem(selected);
        accounts_->setCurrentItem(item);
        accounts_->scrollToItem(item);
    }
    // With no selected account the list itself is disabled, not just the fields beside it.
    accounts_->setEnabled(selected >= 0);
    add_->setEnabled(logic_.CanAdd());
    delete_->setEnabled(logic_.CanDelete());
    const bool fields = logic_.FieldsEnabled();
    for (QLineEdit* field : {name_, description_, extra_}) field->setEnabled(fields);
    name_->setText(QString::fromStdString(logic_.AccountName()));
    description_->setText(QString::fromStdString(logic_.Description()));
    // Types count from 1 while the button array counts from 0: type 2 checks types_[1], "Alias".
    // Any value outside 1 to 3 unchecks all three, which works because auto-exclusion is off.
    for (int type = 1; type <= 3; ++type) TypeButton(type)->setChecked(logic_.AccountType() == type);
    extraLabel_->setText(QString::fromStdString(logic_.ExtraLabel()));
    // One field serves both passwords and plain values, so the echo mode has to be set again for
    // each account shown.
    extra_->setEchoMode(logic_.ExtraIsPassword() ? QLineEdit::Password : QLineEdit::Normal);
    extra_->setText(QString::fromStdString(logic_.Extra()));
    showing_ = false;
    // Sent after the flag is cleared, so a slot that acts on the page is not mistaken for part of
    // the rebuild.
    emit Changed();
}

}  // namespace tarvex
