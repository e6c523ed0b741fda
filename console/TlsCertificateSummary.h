// What the console and `tarvexctl tls show` say of the receiver's
// certificate ("TlsCertificateFile" of section "SmtpReceiver", a path
// relative to the install root or absolute): label and value pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvex {

struct TlsCertificateSummary {
    bool set = false;   // a certificate file is configured
    bool read = false;  // and it could be read
    std::string error;  // why not
    std::vector<std::pair<std::string, std::string>>
        fields;  // File, Subject, Issuer, Names, Expires, Days left

    // The settings of the store as they are now.
    static TlsCertificateSummary FromSettings();
    // One "Label: value" line per field, or the reason there are none.
    std::string Text() const;
};

}  // namespace tarvex
