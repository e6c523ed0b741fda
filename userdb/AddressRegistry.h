// Client addresses that recently logged in: REG_DWORD values of the server
// key's "IpAddress" section, named by the dotted address, holding the
// registration time (seconds since 1970) or 0xFFFFFFFF for no expiry.
// Ages are computed as unsigned 32-bit differences, so they survive the
// wrap of the 32-bit time.
#pragma once

#include <cstdint>
#include <string_view>

#include "userdb/StoreState.h"

namespace tarvex {

class AddressRegistry {
  public:
    static constexpr uint32_t kNoExpiry = 0xFFFFFFFFu;

    explicit AddressRegistry(const StoreState::Snapshot& state) : state_(state) {}

    bool Register(std::string_view address, bool noExpiry);
    bool Unregister(std::string_view address);
    // False with error 23 when missing or older than maxAge seconds.
    bool IsRegistered(std::string_view address, uint32_t maxAge);
    // Removes the registrations older than maxAge; returns how many.
    int Expire(uint32_t maxAge);

  private:
    std::string Key() const { return state_.KeyOfSection("IpAddress"); }
    const StoreState::Snapshot& state_;
};

}  // namespace tarvex
