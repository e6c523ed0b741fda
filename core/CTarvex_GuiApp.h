// The server application: starts the main object (Tarvex_GuiWindow), runs
// its 250 ms tick on the main thread until a stop request or a critical
// error, shuts down and gives the exit status: 0 after a stop request,
// 1 after a failed start, 2 after a critical error.
#pragma once

#include <vector>

#include "core/Tarvex_GuiWindow.h"

class CTarvex_GuiApp {
  public:
    static constexpr int kExitStopped = 0;
    static constexpr int kExitStartFailed = 1;
    static constexpr int kExitCriticalError = 2;

    explicit CTarvex_GuiApp(std::vector<MxModuleFactory> modules);

    // Application start: the creation routine; on failure "Unable to
    // initialize application." on standard error.
    bool InitInstance();
    // The message loop: ticks until the program is to end; the exit status.
    int Run();
    Tarvex_GuiWindow& GetWindow() { return window_; }

  private:
    Tarvex_GuiWindow window_;
};
