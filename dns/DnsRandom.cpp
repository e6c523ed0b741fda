// Unpredictable numbers for the DNS client; see DnsRandom.h.
#include "dns/DnsRandom.h"

#include <sys/random.h>

#include <cstddef>
#include <mutex>

namespace tarvex {

namespace {

// Hands out the kernel's random bytes two at a time from a 512-byte buffer, so one refill serves
// 256 values. The lock keeps two threads from drawing the same bytes.
class RandomBytes {
  public:
    uint16_t Next16() {
        std::lock_guard hold(lock_);
        if (used_ + 2 > sizeof(buffer_)) Refill();
        const uint16_t value = static_cast<uint16_t>(buffer_[used_] << 8 | buffer_[used_ + 1]);
        used_ += 2;
        return value;
    }

  private:
    void Refill() {
        std::size_t got = 0;
        while (got < sizeof(buffer_)) {
            const ssize_t n = ::getrandom(buffer_ + got, sizeof(buffer_) - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

    std::mutex lock_;
    uint8_t buffer_[512];
    // Starts at the end, so the first Next16 finds no bytes left and fills the buffer.
    std::size_t used_ = sizeof(buffer_);
};

}  // namespace

uint16_t DnsRandom16() {
    static RandomBytes bytes;
    return bytes.Next16();
}

}  // namespace tarvex
