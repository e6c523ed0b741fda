// The server commands inside the sheet, for desktops without a
// notification area: the state of each server with its Start and Stop
// buttons and "AutoStart Servers", enabled by the popup menu's rules.
// States are asked for again every two seconds and after every command.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <array>

#include "console/ConsoleCore.h"

namespace tarvex {

class ServerPanel : public QWidget {
    Q_OBJECT
  public:
    ServerPanel(ConsoleCore& core, QWidget* parent);

    QLabel* StateLabel(ServerId id) const { return rows_[Index(id)].state; }
    QPushButton* StartButton(ServerId id) const { return rows_[Index(id)].start; }
    QPushButton* StopButton(ServerId id) const { return rows_[Index(id)].stop; }
    QCheckBox* AutoStartCheck() const { return autoStart_; }

    void Refresh();

  private:
    struct Row {
        QLabel* state;
        QPushButton* start;
        QPushButton* stop;
    };
    static std::size_t Index(ServerId id) { return static_cast<std::size_t>(id); }
    void Run(int command);

    ConsoleCore& core_;
    std::array<Row, 3> rows_;
    QCheckBox* autoStart_;
    QTimer timer_;
};

}  // namespace tarvex
