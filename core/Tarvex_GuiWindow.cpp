// Start-up, tick and shut-down of the server.  The texts the original shows
// in message boxes go to standard error (and to the log where it says so).
#include "core/Tarvex_GuiWindow.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

Tarvex_GuiWindow::Tarvex_GuiWindow(std::vector<MxModuleFactory> modules, std::string serverName)
    : serverName_(std::move(serverName)), factories_(std::move(modules)) {}

Tarvex_GuiWindow::~Tarvex_GuiWindow() {
    DeleteModules();
    if (leftRunning_)
        for (auto& module : modules_) static_cast<void>(module.release());
}

bool Tarvex_GuiWindow::Create() {
    errorText_.clear();
    controller_ = std::make_unique<MxController>(serverName_);
    if (controller_->GetError() == EWOULDBLOCK) {
        // A second server on the same queues and mailboxes would deliver
        // every message twice: it does not start.
        errorText_ = fmt::format("The server {} is already running (process {}).", serverName_,
                                 controller_->GetOtherPid());
        ReportStartFailure();
        ShutDown();
        return false;
    }
    controller_->PublishStartParameters(KvString::ProgramFilePath(), KvString::ProgramDirectory());
    try {
        StartFramework();
    } catch (const MxExceptions& e) {
        errorText_ = "System error: " + e.GetReportText();
    } catch (...) {
        errorText_ = "Unknown error initializing system.";
    }
    if (!errorText_.empty() || modules_.empty()) {
        ReportStartFailure();
        ShutDown();
        return false;
    }
    timerSet_ = true;
    return true;
}

void Tarvex_GuiWindow::StartFramework() {
    for (const auto& factory : factories_) modules_.push_back(factory.create());
    if (modules_.empty()) throw MxException_ModuleInitializationFailed(nullptr, "No module to start");
    MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
    core->Start(serverName_);
    core->StartThreads();
    core->NotifySystemStarted();
}

void Tarvex_GuiWindow::ReportStartFailure() {
    if (errorText_.empty()) return;
    std::fprintf(stderr, "%s\n", errorText_.c_str());
    std::fflush(stderr);
    auto* core = MxEventNotifierCore::GetInstance();
    if (!core) return;
    // A start that failed before the framework opened its log still
    // leaves its reason there.
    MxLog& log = core->GetLog();
    if (!log.IsOpen()) {
        try {
            TarvexDb_SetContext(serverName_.c_str());
            log.Configure(MxLog::ReadSettings());
            if (log.GetSettings().logToFile) log.OpenLog(false);
        } catch (const MxExceptions&) {
        }
    }
    core->LogError(0, "Error occurred initializing system: " + errorText_);
}

Tarvex_GuiWindow::Tick Tarvex_GuiWindow::OnTimer() {
    const bool noStop = controller_ && controller_->WaitForStopRequest(kTickMs);
    auto* core = MxEventNotifierCore::GetInstance();
    const bool healthy = !core || core->IsHealthy();
    if (noStop && healthy) return Tick::Continue;
    if (!healthy) return Tick::CriticalError;
    if (!controller_ || controller_->GetError() != 0) {
        // Without its channel the server could not be stopped by the console.
        const std::string detail = controller_ ? controller_->GetErrorText() : std::string();
        const std::string text =
            detail.empty()
                ? fmt::format("The control channel of {} cannot be opened: System error code: {}",
                              serverName_, controller_ ? controller_->GetError() : 0)
                : fmt::format("The control channel of {} cannot be opened: {}", serverName_, detail);
        std::fprintf(stderr, "%s\n", text.c_str());
        if (core) core->LogError(0, text);
        return Tick::ChannelFailed;
    }
    return Tick::StopRequested;
}

void Tarvex_GuiWindow::ShutDown() {
    // The presence stays until every module thread has ended and the modules
    // are gone (DeleteModules): until then the server still runs, and a
    // second one must not start on the same queues.
    if (controller_) controller_->EndStopRequests();
    if (auto* core = MxEventNotifierCore::GetInstance()) core->TerminateSystem(0);
    timerSet_ = false;
    DeleteModules();
}

void Tarvex_GuiWindow::DeleteModules() {
    auto* core = MxEventNotifierCore::GetInstance();
    if (core) core->StopTimerThread();
    // Every thread first: a module thread may use any module (sync events),
    // so none is deleted while one of them still runs.
    leftRunning_ = false;
    for (auto& module : modules_) {
        if (!module || !module->HasThread()) continue;
        module->StopThread();
        leftRunning_ = leftRunning_ || module->IsThreadActive();
    }
    if (leftRunning_) {
        if (core) core->LogError(0, "A module thread has not ended: the modules are not deleted.");
        return;
    }
    // Creation order; the last module takes the dispatcher with it.
    for (auto& module : modules_) module.reset();
    modules_.clear();
    controller_.reset();
}
