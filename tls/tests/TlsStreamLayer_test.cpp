// The TLS layer and contexts without sockets: a server and a client layer
// handshake through memory, carry records both ways and end; the client's
// name check; a context that takes changed files for the next session and
// keeps the old one when the change does not load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tls/TlsContext.h"
#include "tls/TlsStreamLayer.h"

namespace tarvex {
namespace {

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = ::testing::TempDir() + "tarvex-tls-unit-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
        for (const char* name : {"a.test", "b.test"}) MakeCertificate(name);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    // <dir>/<name>.pem and .key: self-signed, for `name`.
    static void MakeCertificate(const std::string& name) {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 5 "
            "-subj /CN=" +
            name + " -addext subjectAltName=DNS:" + name + " -keyout " + dir_ + "/" + name + ".key -out " +
            dir_ + "/" + name + ".pem 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static std::string File(const std::string& name) { return dir_ + "/" + name; }

    // Moves bytes between the two layers until neither has any to send.
    static void Pump(StreamLayer& a, StreamLayer& b) {
        for (int round = 0; round < 20; ++round) {
            std::string ab, ba;
            a.TakeOutput(ab);
            b.TakeOutput(ba);
            if (ab.empty() && ba.empty()) return;
            if (!ab.empty()) b.PutInput(ab.data(), ab.size());
            if (!ba.empty()) a.PutInput(ba.data(), ba.size());
            a.Handshake();
            b.Handshake();
        }
    }

    static inline std::string dir_;
};

TEST_F(TlsTest, HandshakeRecordsAndTheEnd) {
    std::string error;
    SslContextPtr server = MakeServerContext(File("a.test.pem"), File("a.test.key"), error);
    ASSERT_TRUE(server) << error;
    SslContextPtr client = MakeClientContext(false, error);
    auto serverLayer = TlsStreamLayer::ForServer(server);
    auto clientLayer = TlsStreamLayer::ForClient(client, "a.test", false);
    clientLayer->Handshake();
    Pump(*clientLayer, *serverLayer);
    ASSERT_EQ(clientLayer->Handshake(), StreamLayer::Step::kDone) << clientLayer->GetFailure();
    ASSERT_EQ(serverLayer->Handshake(), StreamLayer::Step::kDone) << serverLayer->GetFailure();
    EXPECT_TRUE(serverLayer->Describe().starts_with("TLSv1.3 TLS_")) << serverLayer->Describe();
    EXPECT_FALSE(clientLayer->IsPeerVerified());

    // A body larger than one record arrives whole and in order.
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(clientLayer->WritePlain(body));
    Pump(*clientLayer, *serverLayer);
    std::string received;
    while (serverLayer->ReadPlain(received) > 0) {
    }
    EXPECT_EQ(received, body);

    clientLayer->Shutdown();
    Pump(*clientLayer, *serverLayer);
    std::string none;
    EXPECT_EQ(serverLayer->ReadPlain(none), -1);  // the peer's close_notify
}

TEST_F(TlsTest, VerifyChecksTheNameAndTheChain) {
    std::string error;
    SslContextPtr server = MakeServerContext(File("a.test.pem"), File("a.test.key"), error);
    ASSERT_TRUE(server) << error;
    ::setenv("SSL_CERT_FILE", File("a.test.pem").c_str(), 1);  // the self-signed certificate as the CA
    SslContextPtr verifying = MakeClientContext(true, error);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(verifying) << error;
    for (const auto& [name, valid] : {std::pair{"a.test", true}, {"b.test", false}}) {
        auto serverLayer = TlsStreamLayer::ForServer(server);
        auto clientLayer = TlsStreamLayer::ForClient(verifying, name, true);
        clientLayer->Handshake();
        Pump(*clientLayer, *serverLayer);
        EXPECT_EQ(clientLayer->Handshake() == StreamLayer::Step::kDone, valid) << name;
        EXPECT_EQ(clientLayer->IsPeerVerified(), valid) << name;
        if (!valid) EXPECT_NE(clientLayer->GetFailure().find("certificate not accepted"), std::string::npos);
    }
}

TEST_F(TlsTest, ChangedFilesServeTheNextSession) {
    const std::string cert = File("live.pem");
    const std::string key = File("live.key");
    std::filesystem::copy_file(File("a.test.pem"), cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(File("a.test.key"), key, std::filesystem::copy_options::overwrite_existing);
    TlsServerContext context;
    std::string error;
    ASSERT_TRUE(context.Load(cert, key, error)) << error;
    const SslContextPtr first = context.Current();
    EXPECT_EQ(context.Current(), first);

    // Half a renewal (a certificate without its key) keeps the old pair.
    std::filesystem::copy_file(File("b.test.pem"), cert, std::filesystem::copy_options::overwrite_existing);
    std::string note;
    EXPECT_EQ(context.Current(&note), first);
    EXPECT_NE(note.find("does not match"), std::string::npos) << note;
    std::filesystem::copy_file(File("b.test.key"), key, std::filesystem::copy_options::overwrite_existing);
    note.clear();
    const SslContextPtr second = context.Current(&note);
    EXPECT_NE(second, first);
    EXPECT_NE(note.find("loaded again"), std::string::npos) << note;
}

}  // namespace
}  // namespace tarvex
