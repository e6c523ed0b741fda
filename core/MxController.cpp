// The control channel for one server name, over platform/ControlChannel,
// and the registry values of the server's key.
#include "core/MxController.h"

#include "platform/ControlChannel.h"
#include "util/KvRegistry.h"

MxController::MxController(std::string serverName)
    : serverName_(std::move(serverName)), channel_(std::make_unique<tarvex::ControlChannel>(serverName_)) {}

MxController::~MxController() = default;

bool MxController::WaitForStopRequest(unsigned timeoutMs) {
    return channel_->WaitForStopRequest(timeoutMs);
}

bool MxController::WaitForStopRequestOr(int fd) {
    return channel_->WaitForStopRequestOr(fd);
}

void MxController::EndStopRequests() {
    channel_->ReleaseSignals();
}

int MxController::GetError() const {
    return channel_->GetError();
}

const std::string& MxController::GetErrorText() const {
    return channel_->GetErrorText();
}

int MxController::GetOtherPid() const {
    return channel_->GetOtherPid();
}

void MxController::PublishStartParameters(const std::string& programPath,
                                          const std::string& programDirectory) {
    // Failures are ignored: the server runs on, only a later start by the
    // console may fail.
    try {
        KvRegistry registry;
        registry.SetBaseKey("SOFTWARE\\Moxtrell");
        registry.SetString(serverName_, "Path", programPath);
        registry.SetString(serverName_, "StartingDirectory", programDirectory);
    } catch (const std::exception&) {
    }
}
