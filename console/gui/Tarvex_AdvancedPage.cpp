// The Access page's widgets over its logic.
#include "console/gui/Tarvex_AdvancedPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/TlsCertificateSummary.h"
#include "console/gui/IpRangeDialog.h"

namespace tarvex {

// Puts the range lists, the two block-list filters and the certificate text on the page and hands
// what the user does to `logic_`, which holds the values being edited. Clicks and typing go into
// the logic; Show copies the logic's state back into the widgets. The constructor leaves the lists
// and fields empty, so OnInitDialog has to load the logic and call Show before there is anything
// to see. Edits emit Changed once the logic has taken them.
Tarvex_AdvancedPage::Tarvex_AdvancedPage(ConsoleCore& core, QWidget* parent)
    : ConsolePage(parent), core_(core), logic_(core.Ui(), &core) {
    runDialog = [](IpRangeDialog& dialog) { return dialog.exec(); };
    auto* layout = new QVBoxLayout(this);
    auto* listsRow = new QHBoxLayout;
    // Indexed by the List value, as the widget arrays are, so the titles have to stay in the order
    // of the enumerators.
    const char* titles[] = {"Trusted IPs", "Filtered IPs"};
    for (List list : {List::Trusted, List::Filtered}) {
        const std::size_t i = Index(list);
        auto* box = new QGroupBox(titles[i], this);
        auto* boxLayout = new QVBoxLayout(box);
        lists_[i] = new QListWidget(box);
        add_[i] = new QPushButton("Add Range", box);
        remove_[i] = new QPushButton("Remove Range", box);
        boxLayout->addWidget(lists_[i]);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(add_[i]);
        buttons->addWidget(remove_[i]);
        boxLayout->addLayout(buttons);
        listsRow->addWidget(box);
        connect(add_[i], &QPushButton::clicked, this, [this, list] { AddRange(list); });
        connect(remove_[i], &QPushButton::clicked, this, [this, list] { RemoveRange(list); });
    }
    layout->addLayout(listsRow);

    auto* filters = new QGroupBox("Blocking lists", this);
    auto* grid = new QGridLayout(filters);
    const char* checks[] = {"Filter 1", "Filter 2"};
    const char* explanations[] = {"Realtime blackhole list", "Open relay list"};
    for (int filter = 0; filter < 2; ++filter) {
        const auto i = static_cast<std::size_t>(filter);
        filterOn_[i] = new QCheckBox(checks[i], filters);
        filterName_[i] = new QLineEdit(filters);
        grid->addWidget(filterOn_[i], filter, 0);
        grid->addWidget(new QLabel(explanations[i], filters), filter, 1);
        grid->addWidget(new QLabel("Name:", filters), filter, 2);
        grid->addWidget(filterName_[i], filter, 3);
        // `clicked` fires for the user's clicks but not for setChecked, so Show can fill the box
        // without writing back to the logic or emitting Changed.
        connect(filterOn_[i], &QCheckBox::clicked, this, [this, filter](bool on) {
            logic_.SetFilterOn(filter, on);
            emit Changed();
        });
        // `textEdited` is chosen for the same reason: setText in Show does not emit it, while
        // `textChanged` would.
        connect(filterName_[i], &QLineEdit::textEdited, this, [this, filter](const QString& text) {
            logic_.SetFilterName(filter, text.toStdString());
            emit Changed();
        });
    }
    grid->setColumnStretch(3, 1);
    layout->addWidget(filters);

    auto* certificate = new QGroupBox("TLS certificate", this);
    auto* certificateLayout = new QVBoxLayout(certificate);
    certificate_ = new QLabel(certificate);
    certificate_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    certificate_->setWordWrap(true);
    certificateLayout->addWidget(certificate_);
    certificateLayout->addWidget(
        new QLabel("Set a certificate with: tarvexctl tls set CERT KEY (the server takes a renewed file "
                   "at its next session).",
                   certificate));
    layout->addWidget(certificate);
}

void Tarvex_AdvancedPage::OnInitDialog() {
    logic_.Initialise();
    Show();
}

// On a refused save, `failed` is the index of the filter whose name gets the focus; it starts at 0
// so that it is a valid index in any case.
bool Tarvex_AdvancedPage::OnKillActive() {
    int failed = 0;
    if (logic_.Save(&failed)) return true;
    filterName_[static_cast<std::size_t>(failed)]->setFocus();
    return false;
}

bool Tarvex_AdvancedPage::OnApply() {
    bool applied = logic_.Apply();
    emit Changed();
    return applied;
}

void Tarvex_AdvancedPage::AddRange(List list) {
    IpRangeDialog dialog([this](const std::string& warning) { core_.Ui().ShowWarning(warning); }, this);
    if (runDialog(dialog) != QDialog::Accepted) return;
    int index = logic_.AddRange(list, dialog.Range());
    Show();
    // Has to come after Show, which clears the list and with it the current row.
    lists_[Index(list)]->setCurrentRow(index);
    emit Changed();
}

void Tarvex_AdvancedPage::RemoveRange(List list) {
    QListWidget* widget = lists_[Index(list)];
    int index = widget->currentRow();
    // currentRow is -1 when no row is current, and the logic must not get that as an index.
    if (index < 0) return;
    int next = logic_.RemoveRange(list, index);
    Show();
    widget->setCurrentRow(next);
    emit Changed();
}

void Tarvex_AdvancedPage::Show() {
    // The summary is made anew from the settings on each Show, so adding or removing a range
    // refreshes it too.
    certificate_->setText(QString::fromStdString(TlsCertificateSummary::FromSettings().Text()));
    for (List list : {List::Trusted, List::Filtered}) {
        const std::size_t i = Index(list);
        lists_[i]->clear();
        for (const std::string& range : logic_.Ranges(list))
            lists_[i]->addItem(QString::fromStdString(range));
        remove_[i]->setEnabled(logic_.CanRemove(list));
    }
    for (int filter = 0; filter < 2; ++filter) {
        const auto i = static_cast<std::size_t>(filter);
        filterOn_[i]->setChecked(logic_.FilterOn(filter));
        filterName_[i]->setText(QString::fromStdString(logic_.FilterName(filter)));
    }
}

}  // namespace tarvex
