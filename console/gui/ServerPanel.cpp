// The sheet's server commands on the console's menu rules.
#include "console/gui/ServerPanel.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

namespace tarvex {

namespace {

// Builds one line of controls per server from a fixed table and keeps them in step with the core.
// A click passes a command number to the core through Run, which then calls Refresh; a timer calls
// Refresh as well. The widgets hold no state of their own: texts, enabling and the check mark are
// read back from the core each time.
struct ServerRow {
    ServerId id;
    const char* name;
    int start;
    int stop;
};
constexpr ServerRow kRows[] = {
    {ServerId::Smtp, "Smtp", kCommandStartSmtp, kCommandStopSmtp},
    {ServerId::Pop3, "Pop3", kCommandStartPop3, kCommandStopPop3},
    {ServerId::Imap, "IMAP", kCommandStartImap, kCommandStopImap},
};

}  // namespace

ServerPanel::ServerPanel(ConsoleCore& core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* box = new QGroupBox("Servers", this);
    auto* grid = new QGridLayout(box);
    int line = 0;
    for (const ServerRow& server : kRows) {
        // The id's numeric value indexes an array of three, so the ids in the table must lie
        // within 0 to 2.
        Row& row = rows_[Index(server.id)];
        row.state = new QLabel(box);
        row.start = new QPushButton(QString("Start ") + server.name, box);
        row.stop = new QPushButton(QString("Stop ") + server.name, box);
        grid->addWidget(new QLabel(server.name, box), line, 0);
        grid->addWidget(row.state, line, 1);
        grid->addWidget(row.start, line, 2);
        grid->addWidget(row.stop, line, 3);
        connect(row.start, &QPushButton::clicked, this, [this, command = server.start] { Run(command); });
        connect(row.stop, &QPushButton::clicked, this, [this, command = server.stop] { Run(command); });
        ++line;
    }
    autoStart_ = new QCheckBox("AutoStart Servers", box);
    // After three servers line is 3, so the check box takes the fourth grid row and spans all four
    // columns.
    grid->addWidget(autoStart_, line, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    // Uses clicked, which setChecked does not emit; a toggled signal would make Refresh run the
    // command again.
    connect(autoStart_, &QCheckBox::clicked, this, [this] { Run(kCommandAutoStart); });
    layout->addWidget(box);
    connect(&timer_, &QTimer::timeout, this, &ServerPanel::Refresh);
    timer_.start(2000);
    // Must follow the loop, because Refresh dereferences the row pointers set there.
    Refresh();
}

void ServerPanel::Run(int command) {
    core_.RunCommand(command);
    Refresh();
}

void ServerPanel::Refresh() {
    for (const ServerRow& server : kRows) {
        Row& row = rows_[Index(server.id)];
        const bool running = core_.IsServerRunning(server.id);
        const pid_t pid = core_.Server(server.id).GetServerPid();
        // The pid is shown only when positive: 412 gives "running (pid 412)", while 0 gives
        // "running".
        row.state->setText(running ? (pid > 0 ? QString("running (pid %1)").arg(pid) : QString("running"))
                                   : QString("not running"));
        row.start->setEnabled(core_.GetMenuItemState(server.start).enabled);
        row.stop->setEnabled(core_.GetMenuItemState(server.stop).enabled);
    }
    MenuItemState autoStart = core_.GetMenuItemState(kCommandAutoStart);
    autoStart_->setEnabled(autoStart.enabled);
    autoStart_->setChecked(autoStart.checked);
}

}  // namespace tarvex
