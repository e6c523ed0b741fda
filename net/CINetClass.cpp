// The service table and the engine's owner; see net/CINetClass.h.
#include "net/CINetClass.h"

#include <string>

#include "net/NetNode.h"

namespace {

// Guards gInstance alone; each table has its own lock_ for its services. RunWhileCurrent holds
// this one for as long as its work runs, which is what keeps a table from leaving.
std::mutex gInstanceLock;
CINetClass* gInstance = nullptr;

}  // namespace

CINetClass::CINetClass() {
    // NetStartup writes into a std::string, which is then copied to the KvString member. The table
    // becomes current even when the start failed, so a caller must ask IsEngineRunning().
    std::string error;
    engineRunning_ = NetStartup(error) != 0;
    engineError_ = error;
    std::lock_guard guard(gInstanceLock);
    previousInstance_ = gInstance;
    gInstance = this;
}

CINetClass::~CINetClass() {
    {
        // Waits here for a RunWhileCurrent call in progress. The lock is released before
        // NetShutdown, so code that calls GetInstance during the shutdown is not held up by this
        // destructor.
        std::lock_guard guard(gInstanceLock);
        if (gInstance == this) gInstance = previousInstance_;
    }
    if (engineRunning_) NetShutdown();
}

CINetClass* CINetClass::GetInstance() {
    std::lock_guard guard(gInstanceLock);
    return gInstance;
}

bool CINetClass::RunWhileCurrent(const CINetClass* table, const std::function<void()>& work) {
    std::lock_guard guard(gInstanceLock);
    if (!table || gInstance != table) return false;
    work();
    return true;
}

// Takes no lock: callers hold lock_ and use the pointer only under it, because a later push_back
// may move the elements.
const CServices* CINetClass::Find(const KvString& commonName) const {
    for (const auto& service : services_)
        if (service.commonName == commonName) return &service;
    return nullptr;
}

bool CINetClass::AddService(const KvString& commonName, int defaultPort, KvString& errorText,
                            const KvString& serviceName, int socketType) {
    std::lock_guard guard(lock_);
    // Resolved before the comparison, so adding a service again with an empty service name still
    // matches its record.
    const KvString name = serviceName.empty() ? commonName : serviceName;
    if (const CServices* existing = Find(commonName)) {
        const char* differs = nullptr;
        if (!tarvex::EqualsNoCase(existing->commonName, commonName))
            differs = "Common name";
        else if (existing->defaultPort != defaultPort)
            differs = "Default port";
        else if (!tarvex::EqualsNoCase(existing->serviceName, name))
            differs = "Service name";
        else if (existing->socketType != socketType)
            differs = "Internet socket type";
        if (!differs) return true;
        errorText = KvString("Current record differs from record to add: ") + differs + " is not the same.";
        return false;
    }
    try {
        services_.push_back({commonName, defaultPort, serviceCounter_, name, socketType});
    } catch (const std::bad_alloc&) {
        errorText = "Memory error adding service to internal list.";
        return false;
    }
    // Counted only after push_back worked, so a failed add uses up no id: the first service gets
    // 0, the next 1.
    ++serviceCounter_;
    return true;
}

int CINetClass::GetDefaultPort(const KvString& commonName) const {
    return Field(commonName, &CServices::defaultPort, -1);
}

int CINetClass::GetServiceId(const KvString& commonName) const {
    return Field(commonName, &CServices::serviceId, -1);
}

int CINetClass::GetSocketType(const KvString& commonName) const {
    return Field(commonName, &CServices::socketType, -1);
}

KvString CINetClass::GetServiceName(const KvString& commonName) const {
    return Field(commonName, &CServices::serviceName, KvString());
}
