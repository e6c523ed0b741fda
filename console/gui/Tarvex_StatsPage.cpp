// The Statistics page's widgets over its logic.
#include "console/gui/Tarvex_StatsPage.h"

#include <QFormLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace tarvex {

// Shows one category of the server's counters at a time. Refresh hands the core's entries to
// logic_, and Show then rebuilds both the category box and the rows from what the logic holds.
// Picking a category takes the same way back through Show, without reading the entries again.
Tarvex_StatsPage::Tarvex_StatsPage(ConsoleCore& core, QWidget* parent)
    : ConsolePage(parent),
      core_(core),
      categories_(new QComboBox(this)),
      list_(new QTreeWidget(this)),
      refresh_(new QPushButton("Refresh", this)) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Category:", categories_);
    layout->addLayout(form);
    list_->setColumnCount(2);
    list_->setHeaderLabels({"Title", "Value"});
    list_->setRootIsDecorated(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    layout->addWidget(list_);
    layout->addWidget(refresh_, 0, Qt::AlignRight);
    connect(refresh_, &QPushButton::clicked, this, &Tarvex_StatsPage::Refresh);
    // Show refills the box, which also emits this signal. Without the guard, the first added item
    // would be taken as the operator's choice and Show would be entered again.
    connect(categories_, &QComboBox::currentTextChanged, this, [this](const QString& category) {
        if (showing_) return;
        logic_.ChooseCategory(category.toStdString());
        Show();
    });
}

void Tarvex_StatsPage::Refresh() {
    logic_.Refresh(core_.GetStatisticsEntries());
    Show();
}

void Tarvex_StatsPage::Show() {
    showing_ = true;
    categories_->clear();
    for (const std::string& category : logic_.Categories())
        categories_->addItem(QString::fromStdString(category));
    categories_->setCurrentText(QString::fromStdString(logic_.Category()));
    list_->clear();
    for (const auto& row : logic_.Rows()) {
        // The tree owns the added items, and clear() above deletes those of the previous round.
        list_->addTopLevelItem(
            new QTreeWidgetItem({QString::fromStdString(row.title), QString::fromStdString(row.value)}));
    }
    showing_ = false;
}

}  // namespace tarvex
