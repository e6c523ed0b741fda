// Stress test of libTarvexDb shared by two processes: eight threads read
// properties, domains and accounts and add statistics while a second
// process (this program with --writer) adds and removes domains and users.
// Passes when no call failed, the statistics file holds exactly the sum of
// the adds, and every domain and user the writer reports is in the store.
// Usage: tarvexdb_stress [--seconds N]   (default 10)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "userdb/TarvexDb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same constant sizes the totals, the started threads and the final check of the "Thread0" to
// "Thread7" keys, so these cannot drift apart.
constexpr int kReaderThreads = 8;
constexpr const char* kSeedDomain = "seed.example";

// Guards failures while the readers run. main reads the list without the lock, which is sound only
// because it has joined every reader by then.
std::mutex failuresMutex;
std::vector<std::string> failures;

// The buffer starts zeroed and the call is offered one byte less than it holds, so the text stays
// terminated even when all 511 bytes are filled.
std::string LastError() {
    int code = 0;
    char text[512] = {};
    TarvexUserDb_GetError(&code, text, sizeof text - 1);
    return std::to_string(code) + " " + text;
}

// Records a failed call with the library's error.
bool Check(bool ok, const std::string& what) {
    // Call sites pass comparisons as well as results, so ok can be false after a call that
    // succeeded but returned an unexpected value.
    if (!ok) {
        std::lock_guard lock(failuresMutex);
        // A fault that repeats in every round would flood the output, so only the first 20 are
        // kept. One entry is enough to make the run fail.
        if (failures.size() < 20) failures.push_back(what + ": " + LastError());
    }
    return ok;
}

// The report carries only the number, and main rebuilds both names from it with Domain and
// Account. For 7 they are "d7.stress" and "u7".
std::string Domain(int i) {
    return "d" + std::to_string(i) + ".stress";
}
std::string Account(int i) {
    return "u" + std::to_string(i);
}

// The second process: domains and users added, changed and removed until
// the time is up; then the survivors, one per line, to `reportPath`.
int RunWriter(const std::string& reportPath, int seconds) {
    // The writer counts its own time from here, since a time point cannot be handed over on the
    // command line.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::set<int> domains;
    int failed = 0;
    // The number grows even after a failed round, so no name is used twice and an add never meets
    // a domain left by an earlier round.
    for (int i = 0; Clock::now() < end; ++i) {
        const std::string domain = Domain(i), account = Account(i);
        // The chain stops at the first failing call, so LastError below describes that call. The
        // password equals the account name, which lets main check it without further data.
        bool ok =
            TarvexUserDb_AddDomain(domain.c_str(), "stress", 0) &&
            TarvexUserDb_AddUserToDomain(domain.c_str(), account.c_str(), TarvexUserType_User, "user", 0) &&
            TarvexUserDb_SetUserInfo(domain.c_str(), account.c_str(), "Password", account.c_str()) &&
            TarvexUserDb_SetDomainInfo(domain.c_str(), "IpAddress", "127.0.0.1");
        if (!ok) {
            std::fprintf(stderr, "writer: %s: %s\n", domain.c_str(), LastError().c_str());
            ++failed;
            // A round that failed part way is not entered in domains, so main does not look for
            // it. The exit status reports the failure instead.
            continue;
        }
        domains.insert(i);
        // Runs for i = 4, 9, 14 and so on. If all goes well, round 4 deletes domain 0 and round 9
        // deletes domain 1. The set cannot be empty here, as i was just inserted.
        if (i % 5 == 4) {
            // Take an older domain away again, so deletes run too.
            int victim = *domains.begin();
            if (!TarvexUserDb_DeleteDomain(Domain(victim).c_str())) {
                std::fprintf(stderr, "writer: delete %s: %s\n", Domain(victim).c_str(), LastError().c_str());
                ++failed;
            } else {
                // Erased only after the delete succeeded. A domain that could not be deleted stays
                // in the report and is the first choice again next time.
                domains.erase(victim);
            }
        }
    }
    std::ofstream report(reportPath);
    for (int i : domains) report << i << '\n';
    return failed == 0 && report ? 0 : 1;
}

// Each thread writes only its own element and main reads them after the join, so the fields need
// no lock.
struct ReaderTotals {
    long long adds = 0;  // sum added to "Stress:Adds"
    long long own = 0;   // sum added to this thread's key
    long long calls = 0;
};

// All readers share one deadline and test it between rounds, so a round that has begun is
// completed and its adds are counted.
void RunReader(int index, Clock::time_point end, ReaderTotals& totals) {
    const std::string ownKey = "Thread" + std::to_string(index);
    char buffer[4096];
    std::vector<char> stats(32769);
    for (long long n = 0; Clock::now() < end; ++n) {
        // defaultUsed starts at 1, so the check passes only if the call clears it. size goes in by
        // address and is set again before each call, so one call's result cannot limit the next.
        int size = sizeof buffer, defaultUsed = 1, type = 0;
        Check(TarvexDb_GetStringProperty("SmtpReceiver", "SmtpHostName", buffer, &size, "", &defaultUsed) &&
                  !defaultUsed && std::strcmp(buffer, "mail.stress") == 0,
              "GetStringProperty");
        size = sizeof buffer;
        Check(TarvexUserDb_GetUserInfo(kSeedDomain, "reader", &type, "Password", buffer, &size) &&
                  type == 1 && std::strcmp(buffer, "secret") == 0,
              "GetUserInfo");
        size = sizeof buffer;
        Check(TarvexUserDb_GetDomainInfo(kSeedDomain, "Description", buffer, &size), "GetDomainInfo");
        // A null buffer with size 0 asks only for the space needed. It must be above zero, because
        // the writer never deletes the seed domain.
        size = 0;
        Check(TarvexUserDb_EnumerateDomains(nullptr, &size) && size > 0, "EnumerateDomains");

        // The amounts run 1, 2, 3, 1 and so on, so four rounds add 7.
        const int add = 1 + static_cast<int>(n % 3);
        // Only accepted adds are counted, so the final comparison expects exactly what the library
        // reported as stored. All eight threads compete for this key, while the next one has a
        // single writer.
        if (Check(TarvexDb_SetStatistics("Stress", "Adds", add), "SetStatistics")) totals.adds += add;
        if (Check(TarvexDb_SetStatistics("Stress", ownKey.c_str(), add), "SetStatistics own"))
            totals.own += add;
        if (n % 64 == 0) {
            size = static_cast<int>(stats.size()) - 1;
            Check(TarvexUserDb_GetStatsInfo(nullptr, stats.data(), &size), "GetStatsInfo");
        }
        // Counts the four reads and two adds of each round. The occasional GetStatsInfo call is
        // left out.
        totals.calls += 6;
    }
}

// "section:key" -> value of an INI file.
std::map<std::string, long long> ReadIni(const std::string& path) {
    // A file that cannot be opened gives an empty map, which main then reads as zero for every
    // key.
    std::map<std::string, long long> values;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        // Without this, a section line ending in "]\r" would not be recognised.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            // The line is split at its first '=', and a key that occurs twice keeps the later
            // value.
            values[section + ":" + line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
        }
    }
    return values;
}

// The child replaces itself with a new run of this program, so the writer starts with library
// state of its own rather than a copy. If the exec fails, status 127 makes main report a failed
// writer.
pid_t SpawnWriter(const std::string& report, int seconds) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string secondsText = std::to_string(seconds);
        ::execl("/proc/self/exe", "tarvexdb_stress", "--writer", report.c_str(), secondsText.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the setup below: the writer works in the store of its parent, found through
    // the inherited TARVEX_REGISTRY, and must not make a scratch directory of its own.
    if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return RunWriter(argv[2], std::atoi(argv[3]));
    int seconds = 10;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::atoi(argv[2]);

    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/tarvexdb-stress-XXXXXX";
    const std::string scratch = ::mkdtemp(pattern);
    const std::string registry = scratch + "/var/registry.db";
    ::setenv("TARVEX_REGISTRY", registry.c_str(), 1);

    // The base directory is read on a process's first call: seed it in a
    // child of its own before this process or the writer calls in.
    if (pid_t seeder = ::fork(); seeder == 0) {
        ::_exit(TarvexDb_SetStringProperty("Main", "BaseDir", scratch.c_str()) ? 0 : 1);
    } else {
        int status = 0;
        ::waitpid(seeder, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "cannot seed the registry\n");
            return 1;
        }
    }

    const std::string statsPath = scratch + "/stats.ini";
    // These are the values RunReader compares against, so both places must change together. They
    // are stored before any reader or the writer starts.
    bool seeded = TarvexDb_SetStatisticsFile(statsPath.c_str()) &&
                  TarvexDb_SetStringProperty("SmtpReceiver", "SmtpHostName", "mail.stress") &&
                  TarvexUserDb_AddDomain(kSeedDomain, "seed", 0) &&
                  TarvexUserDb_AddUserToDomain(kSeedDomain, "reader", TarvexUserType_User, "reader", 0) &&
                  TarvexUserDb_SetUserInfo(kSeedDomain, "reader", "Password", "secret");
    if (!seeded) {
        std::fprintf(stderr, "cannot seed the store: %s\n", LastError().c_str());
        return 1;
    }

    const std::string report = scratch + "/written.txt";
    // Started before the reader threads, so the fork does not happen while they are running.
    pid_t writer = SpawnWriter(report, seconds);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Sized in full before the first thread starts and not resized later, because each thread
    // holds a reference to its element.
    std::vector<ReaderTotals> totals(kReaderThreads);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaderThreads; ++t) readers.emplace_back(RunReader, t, end, std::ref(totals[t]));
    for (auto& reader : readers) reader.join();
    int writerStatus = 0;
    ::waitpid(writer, &writerStatus, 0);

    int problems = 0;
    // Covers a failed library call in the writer, a report that could not be opened, a failed exec
    // and death by a signal.
    if (!WIFEXITED(writerStatus) || WEXITSTATUS(writerStatus) != 0) {
        std::fprintf(stderr, "the writer process failed\n");
        ++problems;
    }
    for (const auto& failure : failures) {
        std::fprintf(stderr, "failed call: %s\n", failure.c_str());
        ++problems;
    }

    // A new statistics path writes what is pending to the old file first.
    TarvexDb_SetStatisticsFile((scratch + "/other.ini").c_str());
    auto ini = ReadIni(statsPath);
    long long adds = 0, calls = 0;
    for (int t = 0; t < kReaderThreads; ++t) {
        adds += totals[t].adds;
        calls += totals[t].calls;
        const std::string key = "Stress:Thread" + std::to_string(t);
        // A key absent from the file reads as 0 here, so a thread whose adds were all lost is
        // still reported.
        if (ini[key] != totals[t].own) {
            std::fprintf(stderr, "%s is %lld, added %lld\n", key.c_str(), ini[key], totals[t].own);
            ++problems;
        }
    }
    // This key can be wrong while every thread's own key is right, which would point to adds lost
    // between threads.
    if (ini["Stress:Adds"] != adds) {
        std::fprintf(stderr, "Stress:Adds is %lld, added %lld\n", ini["Stress:Adds"], adds);
        ++problems;
    }

    std::ifstream written(report);
    int domains = 0;
    // The writer has exited, so the report is complete. A missing or empty report ends the loop at
    // once with domains at 0.
    for (int i; written >> i; ++domains) {
        char buffer[256];
        int size = sizeof buffer, type = 0;
        const std::string domain = Domain(i), account = Account(i);
        bool found = TarvexUserDb_GetDomainInfo(domain.c_str(), "IpAddress", buffer, &size);
        size = sizeof buffer;
        found = found &&
                TarvexUserDb_GetUserInfo(domain.c_str(), account.c_str(), &type, "Password", buffer, &size) &&
                account == buffer;
        if (!found) {
            std::fprintf(stderr, "lost write: %s/%s (%s)\n", domain.c_str(), account.c_str(),
                         LastError().c_str());
            ++problems;
        }
    }
    // Without this check, an empty report would pass with no domain ever looked up.
    if (domains == 0) {
        std::fprintf(stderr, "the writer reported nothing\n");
        ++problems;
    }

    std::printf(
        "%lld library calls in %d reader threads, %lld statistics added, %d domains kept by the writer\n",
        calls, kReaderThreads, adds, domains);
    std::error_code ignored;
    // With an error code the removal does not throw, so a failed cleanup cannot change the result
    // of the test.
    fs::remove_all(scratch, ignored);
    return problems == 0 ? 0 : 1;
}
