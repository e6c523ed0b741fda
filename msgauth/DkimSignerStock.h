// Ready OpenDKIM signing handles for the keys in use.  OpenDKIM decodes the
// private key of every handle that signs (OpenSSL 3's decoders: some 280 us
// for RSA 2048 or Ed25519, 40% of signing a 1 KB message), and its API has
// no way to share a decoded key between handles.  A handle whose key was
// decoded before its message came (dkim_privkey_load) signs without that
// work, so the stock keeps a few such handles per key, made by worker
// threads of its own while the sessions receive their messages: a session
// takes one at the end of a message's header, and a worker makes the next.
// A key that has no handle ready is decoded at the signature, as without
// the stock.  A re-keyed domain's new key is another key: its handles are
// made anew, and the old key's are dropped once no one took one for a while.
// Who may call: any thread; a handle taken belongs to the caller alone.
#pragma once

#include "msgauth/OpenDkim.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgauth/DkimSigner.h"

namespace tarvex {

class DkimSignerStock {
  public:
    struct Free {
        void operator()(DKIM* dkim) const { dkim_free(dkim); }
    };
    // A signing handle with the key bytes it was made from (OpenDKIM may
    // point into them).
    struct Handle {
        std::unique_ptr<DKIM, Free> dkim;
        std::shared_ptr<const std::string> pem;
        bool loaded = false;  // the key is decoded already
    };

    // Handles kept ready per key: one at first, twice as many each time a
    // signer found none ready, up to kDepth (a server with many domains
    // that each send little keeps one handle, some 10 KB, for each); and
    // how long a key no one signs with keeps them.
    static constexpr size_t kDepth = 8;
    // Worker threads: one decodes some 3,000 RSA 2048 keys a second.
    static constexpr int kWorkers = 2;
    static constexpr std::chrono::seconds kIdle{60};

    // The process's stock; its workers start with the first Take.
    static DkimSignerStock& Shared();

    DkimSignerStock() = default;
    ~DkimSignerStock();
    DkimSignerStock(const DkimSignerStock&) = delete;
    DkimSignerStock& operator=(const DkimSignerStock&) = delete;

    // A handle for `key` (a ready one when there is one); an empty handle
    // with `error` set when OpenDKIM refuses the key or domain.
    Handle Take(const DkimKey& key, std::string& error);

    // A new handle, its key not yet decoded.
    static Handle Make(const DkimKey& key, std::shared_ptr<const std::string> pem, std::string& error);

  private:
    struct Slot {
        DkimKey key;
        std::shared_ptr<const std::string> pem;
        std::deque<Handle> ready;
        size_t making = 0;  // handles the workers are making for it
        size_t depth = 1;   // handles to keep ready
        std::chrono::steady_clock::time_point lastTaken;
    };
    static std::string Identity(const DkimKey& key);
    void Work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, Slot> slots_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tarvex
