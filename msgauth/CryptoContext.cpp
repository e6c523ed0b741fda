// A library context per thread from a fixed set.
#include "msgauth/CryptoContext.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

namespace {

// The contexts live as long as the process: keys, digests and signatures
// made in one keep pointers into it.
class ContextSet {
  public:
    ContextSet() {
        const unsigned cores = std::thread::hardware_concurrency();
        contexts_.resize(cores == 0 ? 4 : cores, nullptr);
    }

    OSSL_LIB_CTX* ForThisThread() {
        thread_local OSSL_LIB_CTX* mine = nullptr;
        if (mine) return mine;
        const size_t slot = next_.fetch_add(1) % contexts_.size();
        std::lock_guard hold(lock_);
        if (!contexts_[slot]) contexts_[slot] = OSSL_LIB_CTX_new();
        mine = contexts_[slot];
        return mine;
    }

  private:
    std::mutex lock_;
    std::vector<OSSL_LIB_CTX*> contexts_;
    std::atomic<size_t> next_{0};
};

ContextSet& Contexts() {
    static ContextSet* const set = new ContextSet;  // never freed, see above
    return *set;
}

}  // namespace

CryptoContext::CryptoContext() {
    OSSL_LIB_CTX* context = Contexts().ForThisThread();
    if (!context) return;
    previous_ = OSSL_LIB_CTX_set0_default(context);
    set_ = true;
}

CryptoContext::~CryptoContext() {
    if (set_) OSSL_LIB_CTX_set0_default(previous_);
}

}  // namespace tarvex
