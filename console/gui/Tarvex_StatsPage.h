// The Statistics page: the server's counters by category, dates in local
// time (StatsPageLogic does the work); "Refresh" reads the file again.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>

#include "console/ConsoleCore.h"
#include "console/StatsPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class Tarvex_StatsPage : public ConsolePage {
    Q_OBJECT
  public:
    Tarvex_StatsPage(ConsoleCore& core, QWidget* parent);

    QComboBox* CategoryList() const { return categories_; }
    QTreeWidget* List() const { return list_; }
    QPushButton* RefreshButton() const { return refresh_; }

    void OnInitDialog() override { Refresh(); }

  private:
    void Refresh();
    void Show();

    ConsoleCore& core_;
    StatsPageLogic logic_;
    QComboBox* categories_;
    QTreeWidget* list_;
    QPushButton* refresh_;
    bool showing_ = false;
};

}  // namespace tarvex
