// The primary domain of the server: the host name that the SMTP receiver
// presents when no domain is bound to the local address ("SmtpHostName" of
// section "SmtpReceiver").  The incoming queue, the account handler and the
// message identifiers use it.  Read from the local configuration store.
#pragma once

#include <string>

namespace tarvex {

inline constexpr const char* kPrimaryDomainSection = "SmtpReceiver";
inline constexpr const char* kPrimaryDomainKey = "SmtpHostName";

std::string PrimaryDomainName();

}  // namespace tarvex
