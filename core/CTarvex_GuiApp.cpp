// Start, tick loop and exit of the server program.
#include "core/CTarvex_GuiApp.h"

#include <cstdio>
#include <cstdlib>

CTarvex_GuiApp::CTarvex_GuiApp(std::vector<MxModuleFactory> modules) : window_(std::move(modules)) {}

bool CTarvex_GuiApp::InitInstance() {
    if (window_.Create()) return true;
    std::fprintf(stderr, "Unable to initialize application.\n");
    std::fflush(stderr);
    return false;
}

int CTarvex_GuiApp::Run() {
    if (!InitInstance()) return kExitStartFailed;
    Tarvex_GuiWindow::Tick tick;
    while ((tick = window_.OnTimer()) == Tarvex_GuiWindow::Tick::Continue) {
    }
    // The quit path runs the orderly stop as well, so that every module
    // is told and network threads end before their modules go.
    window_.ShutDown();
    const int code = tick == Tarvex_GuiWindow::Tick::StopRequested ? kExitStopped : kExitCriticalError;
    if (window_.ModulesLeftRunning()) {
        // A module thread still runs: no destructor may run under it, so the
        // process ends here (the log is written unbuffered, stdio is flushed).
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
