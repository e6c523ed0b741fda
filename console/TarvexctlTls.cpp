// `tarvexctl tls`: the receiver's certificate ("TlsCertificateFile" and
// "TlsKeyFile" of section "SmtpReceiver"): what it says and when it
// expires, and setting a new pair once it has been checked (readable, not
// expired, key matching).  The files are the operator's; paths relative to
// the install root are taken from there.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "console/TarvexDbCalls.h"
#include "console/TarvexctlCommands.h"
#include "console/TlsCertificateSummary.h"
#include "tls/TlsContext.h"

namespace tarvex::ctl {

namespace {

constexpr const char* kSection = "SmtpReceiver";

struct TlsOptions {
    std::string cert;
    std::string key;
};

int Show(Context& context, const TlsOptions&) {
    context.Operations();
    const TlsCertificateSummary summary = TlsCertificateSummary::FromSettings();
    if (!summary.read) return Fail(summary.error);
    std::cout << summary.Text();
    return kExitOk;
}

int Set(Context& context, const TlsOptions& options) {
    context.Operations();
    std::error_code ignored;
    const std::string cert = std::filesystem::absolute(options.cert, ignored).string();
    const std::string key = std::filesystem::absolute(options.key, ignored).string();
    std::string error;
    if (!MakeServerContext(cert, key, error)) return Fail(error);
    if (!SetStringProperty(kSection, "TlsCertificateFile", cert) ||
        !SetStringProperty(kSection, "TlsKeyFile", key))
        return Fail("Cannot write the certificate settings in the store.");
    std::cout << "Certificate set; the server uses it from its next TLS session.\n";
    return kExitOk;
}

}  // namespace

void AddTlsCommands(CLI::App& app, Context& context) {
    auto options = std::make_shared<TlsOptions>();
    CLI::App* tls = app.add_subcommand("tls", "Show or set the certificate of STARTTLS and the TLS ports");
    tls->require_subcommand(1);
    CLI::App* show = tls->add_subcommand("show", "The certificate's subject, names, expiry and days left");
    show->callback(ActionOf(context, options, Show));
    CLI::App* set = tls->add_subcommand("set", "Check a certificate chain and its key, then use them");
    set->add_option("CERT", options->cert, "PEM file: the certificate, then its chain")->required();
    set->add_option("KEY", options->key, "PEM file: the private key")->required();
    set->callback(ActionOf(context, options, Set));
}

}  // namespace tarvex::ctl
