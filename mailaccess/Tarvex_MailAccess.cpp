// Tarvex_MailAccess imap|pop3: the sibling servers "Tarvex-Imap" and
// "Tarvex-Pop3" that the console starts.  It holds the control channel of
// its name (a second instance refuses to start), writes the configuration
// of a private Dovecot instance from the store under <root>/var/mailaccess,
// runs Dovecot in the foreground as its child with Dovecot's log in its
// own log file ("imaplog.txt" or "pop3log.txt" beside "maillog.txt", with
// the same rollover settings), serves Dovecot's logins from the store on
// its login dictionary's socket, and ends Dovecot when a stop is requested.
// Exit status: 0 after a stop, 1 when it could not start or Dovecot ended
// by itself, 2 for a wrong command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/MxController.h"
#include "core/MxExceptions.h"
#include "core/MxLog.h"
#include "mailaccess/DovecotConfig.h"
#include "mailaccess/DovecotLog.h"
#include "mailaccess/DovecotProcess.h"
#include "mailaccess/LoginServer.h"
#include "mailaccess/MailAccessSettings.h"
#include "mailaccess/StoreLoginBackend.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/InstallRoot.h"
#include "util/KvString.h"

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kModule = "Main";

std::string LogFileBeside(const std::string& serverLog, const char* name) {
    const auto slash = serverLog.rfind('/');
    return (slash == std::string::npos ? std::string() : serverLog.substr(0, slash + 1)) + name;
}

// The private directories and the configuration; an empty text or the error.
std::string WriteInstance(const tarvex::DovecotSettings& settings) {
    // Dovecot wants its base directory open for reading (its login
    // processes run as another user); the sockets in it have their own modes.
    const std::string parent = settings.indexDirectory.substr(0, settings.indexDirectory.rfind('/'));
    const std::pair<std::string, mode_t> dirs[] = {{parent, 0755},
                                                   {settings.instanceDirectory, 0755},
                                                   {tarvex::BaseDirectoryOf(settings), 0755},
                                                   {tarvex::StateDirectoryOf(settings), 0700},
                                                   {settings.indexDirectory, 0700}};
    for (const auto& [dir, mode] : dirs) {
        if (int e = tarvex::MakeDirectories(dir, mode))
            return fmt::format("Cannot create the directory {}: {}", dir, std::strerror(e));
        ::chmod(dir.c_str(), mode);
    }
    // The sessions write the index files, as the mailboxes' owner.
    if (settings.asRoot && ::chown(settings.indexDirectory.c_str(), settings.mailUid, settings.mailGid) != 0)
        return fmt::format("Cannot give {} to the mailboxes' owner: {}", settings.indexDirectory,
                           std::strerror(errno));
    const std::string path = tarvex::ConfigPathOf(settings);
    if (int e = tarvex::AtomicFile::Write(path, tarvex::RenderDovecotConfig(settings), 0600))
        return fmt::format("Cannot write {}: {}", path, std::strerror(e));
    // The auth process reads it as the mailboxes' owner; it holds no secret.
    const std::string dictPath = tarvex::LoginDictConfigPathOf(settings);
    if (int e = tarvex::AtomicFile::Write(dictPath, tarvex::RenderLoginDictConfig(settings), 0644))
        return fmt::format("Cannot write {}: {}", dictPath, std::strerror(e));
    return {};
}

int Run(tarvex::MailProtocol protocol) {
    const tarvex::MailProtocolInfo& info = tarvex::InfoOf(protocol);
    MxLog log;
    MxLogSettings logSettings = MxLog::ReadSettings();
    logSettings.fileName = LogFileBeside(logSettings.fileName, info.logFileName);
    log.Configure(logSettings);
    try {
        if (logSettings.logToFile) log.OpenLog(false);
    } catch (const std::exception& e) {
        std::cerr << info.channel << ": cannot open the log " << logSettings.fileName << ": " << e.what()
                  << '\n';
        return 1;
    }
    // A failed rollover throws once the line is written; MxLog itself
    // reports the failure, and the log goes on in the same file.
    auto note = [&log](MxLogClass logClass, const std::string& text) {
        try {
            log.Write(logClass, 0, kModule, text);
        } catch (const std::exception&) {
        }
    };
    auto error = [&](const std::string& text) {
        note(MxLogClass::Error, text);
        return 1;
    };

    MxController controller(info.channel);
    if (controller.GetError() == EWOULDBLOCK)
        return error(
            fmt::format("{} already runs (pid {}); this one ends.", info.channel, controller.GetOtherPid()));
    if (controller.GetError() != 0)
        return error(
            fmt::format("Cannot open the control channel: {}", std::strerror(controller.GetError())));
    note(MxLogClass::Trace, "Program started.");
    controller.PublishStartParameters(tarvex::ProgramPath(), KvString::ProgramDirectory());

    tarvex::MailAccessStart start;
    std::string problem;
    if (!tarvex::ReadMailAccessStart(protocol, start, problem)) return error(problem);
    for (const auto& text : start.notes) note(MxLogClass::Warning, text);
    problem = WriteInstance(start.dovecot);
    if (!problem.empty()) return error(problem);

    tarvex::StoreLoginBackend logins(start.dovecot.mailUid, start.dovecot.mailGid, start.mailboxRoot);
    tarvex::LoginServer loginServer(logins, [&](const std::string& text) { note(MxLogClass::Error, text); });
    const std::string socket = tarvex::LoginSocketOf(start.dovecot);
    if (int e = loginServer.Start(socket, start.dovecot.mailUid, start.dovecot.mailGid))
        return error(fmt::format("Cannot listen on {}: {}", socket, std::strerror(e)));

    tarvex::DovecotProcess::ClearLeftover(tarvex::BaseDirectoryOf(start.dovecot),
                                          tarvex::ConfigPathOf(start.dovecot), std::chrono::seconds(10));
    tarvex::DovecotProcess dovecot;
    tarvex::UniqueFd output;
    if (int e = dovecot.Start(kDovecot, tarvex::ConfigPathOf(start.dovecot), output))
        return error(fmt::format("Cannot start {}: {}", kDovecot, std::strerror(e)));
    note(MxLogClass::Trace, fmt::format("Dovecot started (pid {}): {} {}, {} {}.", dovecot.Pid(),
                                        info.plainKey, start.dovecot.plainPort, info.tlsKey,
                                        start.dovecot.certificateFile.empty() ? 0 : start.dovecot.tlsPort));
    // Dovecot's lines, until every process of it has closed the pipe.
    std::thread reader([&log, fd = std::move(output)]() mutable { tarvex::CopyDovecotLog(fd.Get(), log); });

    int status = 0;
    // Asleep until a stop is requested or Dovecot's master ends; without a
    // pidfd, a look every 250 ms.
    auto wait = [&controller, &dovecot] {
        return dovecot.ExitFd() >= 0 ? controller.WaitForStopRequestOr(dovecot.ExitFd())
                                     : controller.WaitForStopRequest(250);
    };
    while (wait()) {
        if (!dovecot.Running()) {
            error(fmt::format("Dovecot ended by itself ({}); see the lines before.", dovecot.ExitText()));
            status = 1;
            break;
        }
    }
    controller.EndStopRequests();
    dovecot.Stop(std::chrono::seconds(10));
    loginServer.Stop();
    if (status == 0) note(MxLogClass::Trace, "Dovecot ended (" + dovecot.ExitText() + ").");
    reader.join();
    note(MxLogClass::Trace, "Program stopping.");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    tarvex::MailProtocol protocol;
    if (argc != 2 || !tarvex::ParseMailProtocol(argv[1], protocol)) {
        std::cerr << "usage: Tarvex_MailAccess imap|pop3\n";
        return 2;
    }
    ::umask(077);
    return Run(protocol);
}
