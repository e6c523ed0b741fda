// The control channel for one server name, over platform/ControlChannel,
// and the registry values of the server's key.
#include "core/MxController.h"

#include "platform/ControlChannel.h"
#include "platform/RegistryStore.h"

MxController::MxController(std::string serverName)
    : serverName_(std::move(serverName)), channel_(std::make_unique<tarvex::ControlChannel>(serverName_)) {}

MxController::~MxController() = default;

bool MxController::WaitForStopRequest(unsigned timeoutMs) {
    return channel_->WaitForStopRequest(timeoutMs);
}

int MxController::GetError() const {
    return channel_->GetError();
}

int MxController::GetOtherPid() const {
    return channel_->GetOtherPid();
}

void MxController::PublishStartParameters(const std::string& programPath,
                                          const std::string& programDirectory) {
    try {
        auto store = tarvex::RegistryStore::Default();
        const std::string key = "SOFTWARE\\Moxtrell\\" + serverName_;
        store->SetValues(key,
                         {{"Path", {tarvex::RegistryStore::Type::String, programPath, 0}},
                          {"StartingDirectory", {tarvex::RegistryStore::Type::String, programDirectory, 0}}});
    } catch (const std::exception&) {
        // The server runs on; only a later start by the console may fail.
    }
}
