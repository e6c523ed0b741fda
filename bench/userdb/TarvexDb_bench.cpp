// Benchmarks of the hot calls of libTarvexDb: a configuration read, an
// account read (what every SMTP recipient check does) and a statistics
// add.  The store lives in $TARVEX_SCRATCH (bench/run.sh), else in a
// temporary directory; nothing touches a real store.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "userdb/TarvexDb.h"

namespace {

std::string scratch;

// Points the library at a scratch store whose base directory is the
// scratch directory too.  The base directory is read on a process's first
// call, so a child sets it before this process makes any.
bool PrepareStore() {
    const char* given = std::getenv("TARVEX_SCRATCH");
    if (given && *given) {
        scratch = given;
    } else {
        char pattern[] = "/tmp/tarvex-bench-XXXXXX";
        scratch = ::mkdtemp(pattern);
    }
    const char* registry = std::getenv("TARVEX_REGISTRY");
    if (!registry || !*registry) ::setenv("TARVEX_REGISTRY", (scratch + "/registry.db").c_str(), 1);
    pid_t child = ::fork();
    if (child == 0) ::_exit(TarvexDb_SetStringProperty("Main", "BaseDir", scratch.c_str()) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return TarvexDb_SetContext("Tarvex-Smtp") &&
           TarvexDb_SetStringProperty("SmtpReceiver", "SmtpHostName", "mail.bench.example") &&
           TarvexUserDb_AddDomain("bench.example", "Benchmark domain", 0) &&
           TarvexUserDb_AddUserToDomain("bench.example", "bob", TarvexUserType_User, "Bob", 0) &&
           TarvexUserDb_SetUserInfo("bench.example", "bob", "Password", "secret") &&
           TarvexDb_SetStatisticsFile((scratch + "/stats.ini").c_str());
}

void GetStringProperty(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        int size = sizeof buffer, defaultUsed = 0;
        benchmark::DoNotOptimize(
            TarvexDb_GetStringProperty("SmtpReceiver", "SmtpHostName", buffer, &size, "", &defaultUsed));
    }
}
BENCHMARK(GetStringProperty)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(8);

void GetUserInfo(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        int size = sizeof buffer, type = 0;
        benchmark::DoNotOptimize(
            TarvexUserDb_GetUserInfo("bench.example", "bob", &type, "Password", buffer, &size));
    }
}
BENCHMARK(GetUserInfo)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(8);

void SetStatisticsAdd(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TarvexDb_SetStatistics("Bench", "Adds", 1));
}
BENCHMARK(SetStatisticsAdd)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
    if (!PrepareStore()) {
        int code = 0;
        char text[512] = {};
        TarvexUserDb_GetError(&code, text, sizeof text - 1);
        std::fprintf(stderr, "cannot prepare the benchmark store: %d %s\n", code, text);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("TARVEX_SCRATCH")) std::filesystem::remove_all(scratch);
    return 0;
}
