// Signing through the stock of ready handles: a key's handles are made
// ahead, and a domain re-keyed under the same selector signs with its new
// key at once, while handles of the old key wait in the stock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "msgauth/AuthDns.h"
#include "msgauth/DkimKeyFiles.h"
#include "msgauth/DkimSigner.h"
#include "msgauth/DkimSignerStock.h"
#include "msgauth/DkimVerifier.h"

namespace tarvex {
namespace {

const std::string kText =
    "From: Ann <ann@stock.test>\r\nTo: bob@remote.test\r\nSubject: stock\r\n\r\nA body line.\r\n";

// The result of verifying `key`'s signature of kText against `published`.
std::string Verify(const DkimKey& key, const DkimKey& published) {
    std::string error;
    std::optional<std::string> field = DkimSigner::SignText(key, kText, error);
    if (!field) return "not signed: " + error;
    AuthDns dns({});
    dns.Preload(published.selector + "._domainkey." + published.domain,
                DkimKeyFiles::PublicRecord(published, error));
    DkimVerifier verifier(dns);
    verifier.Feed(*field + "\r\n" + kText);
    const std::vector<DkimResult> results = verifier.Finish();
    return results.empty() ? "no result" : results.front().result;
}

TEST(DkimSignerStock, AReKeyedDomainSignsWithItsNewKeyAtOnce) {
    for (DkimKey::Type type : {DkimKey::Type::kRsa, DkimKey::Type::kEd25519}) {
        SCOPED_TRACE(DkimKeyFiles::TypeName(type));
        std::string error;
        const DkimKey old{"stock.test", "sel", type, DkimKeyFiles::Generate(type, error)};
        const DkimKey renewed{"stock.test", "sel", type, DkimKeyFiles::Generate(type, error)};
        // The old key's handles are made while its first messages sign.
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(Verify(old, old), "pass");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(Verify(renewed, renewed), "pass");
        EXPECT_EQ(Verify(renewed, old), "fail");
        EXPECT_EQ(Verify(old, old), "pass");
    }
}

// The workers make a key's handles ahead: once a key is in use, a handle
// taken has its key decoded already (the decode is off the signing path).
TEST(DkimSignerStock, AKeyInUseHasHandlesWithTheirKeyDecoded) {
    std::string error;
    const DkimKey key{"ahead.test", "sel", DkimKey::Type::kRsa,
                      DkimKeyFiles::Generate(DkimKey::Type::kRsa, error)};
    DkimSignerStock stock;
    EXPECT_FALSE(stock.Take(key, error).loaded);
    bool loaded = false;
    for (int n = 0; n < 200 && !loaded; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DkimSignerStock::Handle handle = stock.Take(key, error);
        ASSERT_TRUE(handle.dkim) << error;
        loaded = handle.loaded;
    }
    EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace tarvex
