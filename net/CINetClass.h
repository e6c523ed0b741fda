// The service table: named services (common name, default port, service
// name, stream or datagram) that streams are opened for, and the owner of
// the socket node engine (constructing the table starts it, destroying the
// table shuts it down).  Names come from the program itself, not the network.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/KvString.h"

inline constexpr int kInetSocketStream = 0;
inline constexpr int kInetSocketDatagram = 1;

// One service of the table.
struct CServices {
    KvString commonName;
    int defaultPort = -1;
    int serviceId = 0;
    KvString serviceName;  // the common name when given empty
    int socketType = kInetSocketStream;
};

class CINetClass {
  public:
    // Starts the engine; IsEngineRunning() tells whether that worked and
    // GetEngineError() why not.  The newest table is the process-wide one.
    CINetClass();
    // Shuts the engine down (every node closes) and forgets the services.
    virtual ~CINetClass();
    CINetClass(const CINetClass&) = delete;
    CINetClass& operator=(const CINetClass&) = delete;

    // A new common name (compared case-sensitively) gets the next service
    // id.  An existing one must match field by field (names without regard
    // to case), else false with "Current record differs from record to add:
    // <field> is not the same.".
    bool AddService(const KvString& commonName, int defaultPort, KvString& errorText,
                    const KvString& serviceName = {}, int socketType = kInetSocketStream);

    // -1 (or empty) when the common name is not in the table.
    int GetDefaultPort(const KvString& commonName) const;
    int GetServiceId(const KvString& commonName) const;
    int GetSocketType(const KvString& commonName) const;
    KvString GetServiceName(const KvString& commonName) const;

    bool IsEngineRunning() const { return engineRunning_; }
    const KvString& GetEngineError() const { return engineError_; }

    // The most recently constructed table that still exists, or none.
    static CINetClass* GetInstance();
    // Runs work() while table is still the process-wide table, so that the
    // table cannot be destroyed before work() returns: streams made by a
    // thread that does not own the table go through here.  False, and
    // work() not run, once the table is going or gone.  work() must not
    // wait for a table to be constructed or destroyed.
    static bool RunWhileCurrent(const CINetClass* table, const std::function<void()>& work);

  private:
    const CServices* Find(const KvString& commonName) const;
    template <class T>
    T Field(const KvString& commonName, T CServices::*field, T missing) const {
        std::lock_guard guard(lock_);
        const CServices* service = Find(commonName);
        return service ? service->*field : missing;
    }

    mutable std::mutex lock_;
    int serviceCounter_ = 0;
    KvString engineError_;
    bool engineRunning_ = false;
    std::vector<CServices> services_;
    CINetClass* previousInstance_ = nullptr;
};
