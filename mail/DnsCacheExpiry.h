// What the retry manager's housekeeping tick asks of the DNS module, which
// builds on this folder and so is not named here: the scan of its record
// cache for stale records.  The DNS module implements it; the retry manager
// finds it among the modules by name.
#pragma once

namespace tarvex {

class DnsCacheExpiry {
  public:
    static constexpr const char* kModuleName = "DnsResolution";

    virtual ~DnsCacheExpiry() = default;
    // Drops the expired records; nothing while there is no cache.
    virtual void ScanDnsCache() = 0;
};

}  // namespace tarvex
