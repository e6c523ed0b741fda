// The certificate summary.  See console/TlsCertificateSummary.h.
#include "console/TlsCertificateSummary.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "console/TarvexDbCalls.h"
#include "platform/InstallRoot.h"
#include "tls/TlsContext.h"

namespace tarvex {

// Turns the stored certificate setting into label and value pairs, which Text lays out as lines.
// Failures travel inside the summary: `read` becomes true only after the file has been read, and
// until then Text returns `error` instead.
TlsCertificateSummary TlsCertificateSummary::FromSettings() {
    TlsCertificateSummary summary;
    std::string file = GetStringProperty("SmtpReceiver", "TlsCertificateFile").value_or("");
    if (file.empty()) {
        summary.error =
            "No certificate is set (SmtpReceiver\\TlsCertificateFile): STARTTLS and the TLS ports are off.";
        return summary;
    }
    // A path without a leading slash is taken from the install root, not from the working
    // directory.
    if (file.front() != '/') file = InstallRoot() + "/" + file;
    // Set before the read, so that a caller can tell an unreadable file from a missing setting.
    summary.set = true;
    CertificateInfo info;
    if (!ReadCertificateInfo(file, info, summary.error)) return summary;
    summary.read = true;
    // One clock reading serves both the day count and the expired mark, so they judge the same
    // instant.
    const std::time_t now = std::time(nullptr);
    std::string names;
    for (const std::string& name : info.names) names += (names.empty() ? "" : ", ") + name;
    summary.fields = {
        {"File", file},
        {"Subject", info.subject},
        {"Issuer", info.issuer},
        {"Names", names},
        {"Expires", fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(info.notAfter))},
        {"Days left", fmt::format("{}{}", info.DaysLeft(now), info.notAfter < now ? " (expired)" : "")},
    };
    return summary;
}

std::string TlsCertificateSummary::Text() const {
    if (!read) return error;
    std::string text;
    // The colon is added before padding to 11, so "File:" and the longer "Days left:" (10
    // characters) both put their value in column 13.
    for (const auto& [label, value] : fields) text += fmt::format("{:<11} {}\n", label + ":", value);
    return text;
}

}  // namespace tarvex
