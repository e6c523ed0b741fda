// The server's main object (a hidden window on the original platform): its
// creation is the whole start-up (control channel, start parameters, the
// eight modules in their fixed order, the framework's start), its 250 ms
// tick watches for a stop request or a critical error, and its shut-down
// stops the framework and deletes the modules.  Runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MxController.h"
#include "core/MxEventNotifier.h"

// One module class of the creation routine.
struct MxModuleFactory {
    std::string className;
    std::function<std::unique_ptr<MxEventNotifier>()> create;

    // The factory of a module class made by its default constructor.
    template <typename Module>
    static MxModuleFactory Of(const char* className) {
        return {className, [] { return std::unique_ptr<MxEventNotifier>(std::make_unique<Module>()); }};
    }
};

class Tarvex_GuiWindow {
  public:
    static constexpr const char* kServerName = "Tarvex-Smtp";
    static constexpr unsigned kTickMs = 250;

    enum class Tick { Continue, StopRequested, CriticalError, ChannelFailed };

    // `modules` in creation order.
    explicit Tarvex_GuiWindow(std::vector<MxModuleFactory> modules, std::string serverName = kServerName);
    // Deletes the control channel and the modules if still present; modules
    // whose thread still runs are left to the end of the process.
    ~Tarvex_GuiWindow();
    Tarvex_GuiWindow(const Tarvex_GuiWindow&) = delete;
    Tarvex_GuiWindow& operator=(const Tarvex_GuiWindow&) = delete;

    // The creation routine.  On failure the error text has been shown on
    // standard error and logged, and everything has been shut down.
    bool Create();
    // One tick: waits up to 250 ms for a stop request, then looks at the
    // dispatcher's health.
    Tick OnTimer();
    // Orderly stop of the framework, the modules, and last the control
    // channel (the server's presence).
    void ShutDown();
    // After a shut-down: a module thread had not ended, so no module was
    // deleted (they would be freed under it).  The process must then end
    // without running destructors (CTarvex_GuiApp does).
    bool ModulesLeftRunning() const { return leftRunning_; }

    const std::string& GetLastErrorText() const { return errorText_; }
    MxController* GetController() const { return controller_.get(); }

  private:
    void StartFramework();
    void ReportStartFailure();
    // Deletes the modules once every module thread has ended; otherwise
    // leaves them all and sets leftRunning_.
    void DeleteModules();

    std::string windowClassName_ = "Tarvex_Class";
    std::string windowName_ = "Tarvex_Window";
    std::string serverName_;
    std::vector<MxModuleFactory> factories_;
    std::unique_ptr<MxController> controller_;
    std::vector<std::unique_ptr<MxEventNotifier>> modules_;
    bool timerSet_ = false;
    bool leftRunning_ = false;
    std::string errorText_;
};
