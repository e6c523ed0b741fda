// The console's server control: the running test and stop request over the
// channel files, "Parameters" splitting, and starting a process from the
// registry values of a server's key.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "console/ServerControl.h"
#include "platform/ControlChannel.h"
#include "platform/RegistryStore.h"

namespace {

// The store is chosen once per process, before its first use, and removed
// at exit.
struct ScratchRegistry {
    ScratchRegistry() {
        char pattern[] = "/tmp/tarvex-servercontrol-registry-XXXXXX";
        dir = mkdtemp(pattern);
        if (!std::getenv("TARVEX_REGISTRY")) setenv("TARVEX_REGISTRY", (dir + "/registry.db").c_str(), 1);
    }
    ~ScratchRegistry() { std::filesystem::remove_all(dir); }
    std::string dir;
};

class ServerControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static ScratchRegistry registry;
        char pattern[] = "/tmp/tarvex-servercontrol-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void SetValue(const std::string& server, const std::string& name, const std::string& value) {
        tarvex::RegistryStore::Default()->SetString("SOFTWARE\\Moxtrell\\" + server, name, value);
    }
    std::string dir_;
};

TEST_F(ServerControlTest, SplitParameters) {
    struct Case {
        std::string parameters;
        std::vector<std::string> arguments;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"-a  -b", {"-a", "-b"}},
        {" \"two words\" x ", {"two words", "x"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerControl::SplitParameters(c.parameters), c.arguments) << c.parameters;
}

TEST_F(ServerControlTest, RunningAndStop) {
    ServerControl control("Tarvex-Smtp", dir_ + "/run");
    std::string error;
    EXPECT_FALSE(control.IsServerRunning(error));
    EXPECT_EQ(error, "Remote not active.");
    EXPECT_FALSE(control.StopServer(error));
    EXPECT_EQ(error, "Remote not active.");

    tarvex::ControlChannel server("Tarvex-Smtp", dir_ + "/run");
    EXPECT_TRUE(control.IsServerRunning(error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(control.GetServerPid(), getpid());
    EXPECT_TRUE(control.StopServer(error));
    EXPECT_FALSE(server.WaitForStopRequest(0));
    EXPECT_EQ(control.GetPresenceName(), "MxCtl-Tarvex-Smtp-Watcher");
    EXPECT_EQ(control.GetStopName(), "MxCtl-Tarvex-Smtp-Controller");
}

TEST_F(ServerControlTest, StartFromTheRegistryValues) {
    const std::string name = "Tarvex-Test-" + std::to_string(getpid());
    ServerControl control(name, dir_ + "/run");
    std::string error;
    EXPECT_FALSE(control.IsServerInstalled());
    EXPECT_FALSE(control.StartServer(error));
    EXPECT_EQ(error, "Unable to obtain starting parameters.");

    SetValue(name, "Directory", dir_);
    EXPECT_TRUE(control.IsServerInstalled());
    SetValue(name, "Path", dir_ + "/missing");
    EXPECT_FALSE(control.StartServer(error));
    EXPECT_EQ(error, "Cannot start remote: 2");

    // The arguments come from "Parameters" without a shell; the process runs
    // in "Directory" with standard input on /dev/null.
    SetValue(name, "Path", "/bin/sh");
    SetValue(name, "Parameters", "-c \"pwd > started.txt; cat >> started.txt\"");
    ASSERT_TRUE(control.StartServer(error)) << error;
    int status = 0;
    ASSERT_EQ(waitpid(control.GetStartedPid(), &status, 0), control.GetStartedPid());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream started(dir_ + "/started.txt");
    std::string text((std::istreambuf_iterator<char>(started)), {});
    EXPECT_EQ(text, std::filesystem::canonical(dir_).string() + "\n");

    // The server inherits no descriptor of the console beyond the standard
    // three, even one opened without close-on-exec.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // (ls itself holds one more, the directory it lists.)
    SetValue(name, "Parameters", "-c \"exec ls /proc/self/fd > fds.txt\"");
    ASSERT_TRUE(control.StartServer(error)) << error;
    ASSERT_EQ(waitpid(control.GetStartedPid(), &status, 0), control.GetStartedPid());
    close(leaked);
    std::ifstream fds(dir_ + "/fds.txt");
    std::string listed((std::istreambuf_iterator<char>(fds)), {});
    EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

}  // namespace
