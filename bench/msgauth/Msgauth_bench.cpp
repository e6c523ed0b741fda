// DKIM per message, fed in the pieces the receiver feeds: signing (the
// streaming signer) and verifying (the streaming verifier, the key answered
// from memory) of a 1 KB and a 100 KB message with RSA 2048 and Ed25519.
// BM_Sign's time is the signing thread's, the one a session waits for: the
// key of its handle was decoded ahead by the stock's workers
// (DkimSignerStock), whose work per message is BM_KeyDecode's.
// The baseline in the same run is what OpenSSL alone needs for the same
// work: the SHA-256 of the message and one signature (or verification) of a
// digest, the floor of any DKIM implementation.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "msgauth/AuthDns.h"
#include "msgauth/DkimKeyFiles.h"
#include "msgauth/DkimSigner.h"
#include "msgauth/DkimVerifier.h"

namespace {

using tarvex::DkimKey;

std::string Message(size_t size) {
    std::string text =
        "From: Ann <ann@bench.test>\r\nTo: bob@remote.test\r\nSubject: bench\r\n"
        "Date: Mon, 04 Jan 2027 10:00:00 +0000\r\nMessage-ID: <1@bench.test>\r\n\r\n";
    while (text.size() < size)
        text += "A line of a message body, seventy-odd characters, as mail has them.\r\n";
    return text;
}

const DkimKey& Key(DkimKey::Type type) {
    static DkimKey keys[2];
    DkimKey& key = keys[type == DkimKey::Type::kEd25519];
    if (key.privateKeyPem.empty()) {
        std::string error;
        key = DkimKey{"bench.test", "sel", type, tarvex::DkimKeyFiles::Generate(type, error)};
    }
    return key;
}

// Feeds `text` in the 32 KB blocks the receiver uses.
template <class Sink>
void FeedBlocks(Sink& sink, const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 32768) sink.Feed(std::string_view(text).substr(at, 32768));
}

void BM_Sign(benchmark::State& state, DkimKey::Type type) {
    const std::string text = Message(static_cast<size_t>(state.range(0)));
    const DkimKey& key = Key(type);
    std::string error;
    for (auto _ : state) {
        auto signer = tarvex::DkimSigner::Start(key, error);
        FeedBlocks(*signer, text);
        if (!signer->Finish(error)) state.SkipWithError(error.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Verify(benchmark::State& state, DkimKey::Type type) {
    const DkimKey& key = Key(type);
    std::string error;
    const std::string body = Message(static_cast<size_t>(state.range(0)));
    auto signer = tarvex::DkimSigner::Start(key, error);
    signer->Feed(body);
    const std::string text = *signer->Finish(error) + "\r\n" + body;
    const std::string record = tarvex::DkimKeyFiles::PublicRecord(key, error);
    for (auto _ : state) {
        tarvex::AuthDns dns({});
        dns.Preload("sel._domainkey.bench.test", record);
        tarvex::DkimVerifier verifier(dns);
        FeedBlocks(verifier, text);
        auto results = verifier.Finish();
        if (results.empty() || results.front().result != "pass") state.SkipWithError("no pass");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// OpenSSL alone: SHA-256 of the message, then one signature of a digest.
void BM_OpenSslFloor(benchmark::State& state, DkimKey::Type type, bool verify) {
    const std::string text = Message(static_cast<size_t>(state.range(0)));
    const DkimKey& key = Key(type);
    BIO* bio = BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[32], signature[512];
    size_t length = sizeof signature;
    const EVP_MD* md = type == DkimKey::Type::kEd25519 ? nullptr : EVP_sha256();
    for (auto _ : state) {
        EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        length = sizeof signature;
        if (verify) {
            static thread_local unsigned char made[512];
            static thread_local size_t madeLength = 0;
            if (madeLength == 0) {
                EVP_MD_CTX* c = EVP_MD_CTX_new();
                madeLength = sizeof made;
                EVP_DigestSignInit(c, nullptr, md, nullptr, pkey);
                EVP_DigestSign(c, made, &madeLength, digest, sizeof digest);
                EVP_MD_CTX_free(c);
            }
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey);
            benchmark::DoNotOptimize(EVP_DigestVerify(ctx, made, madeLength, digest, sizeof digest));
        } else {
            EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey);
            EVP_DigestSign(ctx, signature, &length, digest, sizeof digest);
        }
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// What OpenDKIM does with the key bytes of every handle that signs: decode
// them (OpenSSL 3's decoders), before any signature; the stock's workers do
// it once per message, ahead of it.
void BM_KeyDecode(benchmark::State& state, DkimKey::Type type) {
    const DkimKey& key = Key(type);
    for (auto _ : state) {
        BIO* bio = BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size()));
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(pkey);
        EVP_PKEY_free(pkey);
        BIO_free(bio);
    }
}
BENCHMARK_CAPTURE(BM_KeyDecode, rsa2048, DkimKey::Type::kRsa)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyDecode, ed25519, DkimKey::Type::kEd25519)->Unit(benchmark::kMicrosecond);
// Eight threads at once, as eight sessions sign: OpenSSL 3.0 serialises
// its decoders on one library context (the signers use one per thread).
BENCHMARK_CAPTURE(BM_KeyDecode, rsa2048, DkimKey::Type::kRsa)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, rsa2048, DkimKey::Type::kRsa)
    ->Arg(1024)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

#define TARVEX_SIZES ->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond)
BENCHMARK_CAPTURE(BM_Sign, rsa2048, DkimKey::Type::kRsa) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_OpenSslFloor, rsa2048_sign, DkimKey::Type::kRsa, false) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_Sign, ed25519, DkimKey::Type::kEd25519) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_OpenSslFloor, ed25519_sign, DkimKey::Type::kEd25519, false) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_Verify, rsa2048, DkimKey::Type::kRsa) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_OpenSslFloor, rsa2048_verify, DkimKey::Type::kRsa, true) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_Verify, ed25519, DkimKey::Type::kEd25519) TARVEX_SIZES;
BENCHMARK_CAPTURE(BM_OpenSslFloor, ed25519_verify, DkimKey::Type::kEd25519, true) TARVEX_SIZES;

}  // namespace

BENCHMARK_MAIN();
