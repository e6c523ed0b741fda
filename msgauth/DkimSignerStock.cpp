// The stock of ready signing handles.
#include "msgauth/DkimSignerStock.h"

#include <algorithm>
#include <vector>

#include "msgauth/CryptoContext.h"
#include "msgauth/DkimLibrary.h"

namespace tarvex {

// Hands out OpenDKIM signing handles, with the key decoded ahead of time by worker threads where
// possible. Take finds or adds the key's slot under lock_ and gives away a ready handle, or else
// makes one in the caller's thread; either way it wakes a worker. Work scans the slots under the
// same lock, picks one that is short of handles, and frees the lock while OpenDKIM makes and
// decodes. Slots are found by Identity, so a worker can look its slot up again after the lock was
// free.
DkimSignerStock& DkimSignerStock::Shared() {
    static DkimSignerStock stock;
    return stock;
}

DkimSignerStock::~DkimSignerStock() {
    {
        // Set under the lock, so a worker between its test of stopping_ and its wait cannot miss
        // the wake-up. The joins need the lock free again, as the workers take it to finish.
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// The zero bytes keep neighbours apart: domain "ab" with selector "c" and domain "a" with selector
// "bc" would otherwise read the same.
std::string DkimSignerStock::Identity(const DkimKey& key) {
    std::string identity = key.domain;
    identity += '\0';
    identity += key.selector;
    identity += '\0';
    identity += key.type == DkimKey::Type::kEd25519 ? 'e' : 'r';
    identity += key.privateKeyPem;
    return identity;
}

DkimSignerStock::Handle DkimSignerStock::Make(const DkimKey& key, std::shared_ptr<const std::string> pem,
                                              std::string& error) {
    Handle handle;
    DKIM_LIB* lib = DkimLibrary::Get();
    if (!lib) {
        error = "OpenDKIM did not start";
        return handle;
    }
    if (key.type == DkimKey::Type::kEd25519 && !DkimLibrary::HasEd25519()) {
        error = "this OpenDKIM has no ed25519";
        return handle;
    }
    DKIM_STAT status = DKIM_STAT_OK;
    const int algorithm = key.type == DkimKey::Type::kEd25519 ? DKIM_SIGN_ED25519SHA256 : DKIM_SIGN_RSASHA256;
    DKIM* dkim = dkim_sign(lib, reinterpret_cast<const unsigned char*>("tarvex"), nullptr,
                           reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(pem->c_str())),
                           reinterpret_cast<const unsigned char*>(key.selector.c_str()),
                           reinterpret_cast<const unsigned char*>(key.domain.c_str()), DKIM_CANON_RELAXED,
                           DKIM_CANON_RELAXED, algorithm, -1, &status);
    if (!dkim) {
        error = std::string("dkim_sign: ") + dkim_getresultstr(status);
        return handle;
    }
    handle.dkim.reset(dkim);
    handle.pem = std::move(pem);
    return handle;
}

DkimSignerStock::Handle DkimSignerStock::Take(const DkimKey& key, std::string& error) {
    const std::string identity = Identity(key);
    std::shared_ptr<const std::string> pem;
    {
        std::lock_guard hold(lock_);
        while (workers_.size() < kWorkers) workers_.emplace_back([this] { Work(); });
        auto [it, added] = slots_.try_emplace(identity);
        Slot& slot = it->second;
        if (added) {
            slot.key = key;
            slot.pem = std::make_shared<const std::string>(key.privateKeyPem);
        }
        slot.lastTaken = std::chrono::steady_clock::now();
        pem = slot.pem;
        if (!slot.ready.empty()) {
            Handle handle = std::move(slot.ready.front());
            slot.ready.pop_front();
            wake_.notify_one();
            return handle;
        }
        // A miss on a known key doubles its depth: 1, 2, 4, 8, then it stays at 8. The Take that
        // adds the slot leaves it at 1.
        if (!added) slot.depth = std::min(kDepth, slot.depth * 2);
    }
    wake_.notify_one();
    // Runs after the lock is free, so other signers and the workers do not wait for this handle.
    // Its loaded flag stays false.
    return Make(key, std::move(pem), error);
}

void DkimSignerStock::Work() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
        // The first key that lacks handles; keys no one signs with go.
        const auto now = std::chrono::steady_clock::now();
        // The pointer survives the erasures below: a std::map erase leaves other elements in
        // place, and the loop has already passed this one.
        Slot* wanting = nullptr;
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (now - it->second.lastTaken > kIdle) {
                it = slots_.erase(it);
                continue;
            }
            // Handles under way count as well, or both workers would fill the same gap: with depth
            // 1 and one being made, 0 + 1 < 1 is false.
            if (!wanting && it->second.ready.size() + it->second.making < it->second.depth)
                wanting = &it->second;
            ++it;
        }
        if (!wanting) {
            wake_.wait_for(hold, kIdle);
            continue;
        }
        ++wanting->making;
        // Copies, because another worker may erase the slot once the lock is free, which would
        // leave wanting dangling.
        const std::string identity = Identity(wanting->key);
        const DkimKey key = wanting->key;
        std::shared_ptr<const std::string> pem = wanting->pem;
        hold.unlock();
        std::string error;
        Handle handle = Make(key, pem, error);
        bool usable = static_cast<bool>(handle.dkim);
        if (usable) {
            CryptoContext crypto;
            usable = dkim_privkey_load(handle.dkim.get()) == DKIM_STAT_OK;
        }
        hold.lock();
        // Looked up afresh: the slot may be gone, or may have been dropped and added again with
        // making at 0, which the test keeps from wrapping below zero.
        auto it = slots_.find(identity);
        if (it != slots_.end() && it->second.making > 0) --it->second.making;
        if (!usable) {
            // A key OpenDKIM cannot decode is told at the signature, as
            // without the stock; nothing is kept for it.
            if (it != slots_.end()) slots_.erase(it);
            continue;
        }
        handle.loaded = true;
        if (it != slots_.end() && it->second.ready.size() < it->second.depth)
            it->second.ready.push_back(std::move(handle));
    }
}

}  // namespace tarvex
