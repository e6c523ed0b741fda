// The primary domain, read from the server's configuration at each call so
// that every reader sees the same value as the SMTP receiver.
#include "mail/PrimaryDomain.h"

#include "core/MxEventNotifier.h"

namespace tarvex {

std::string PrimaryDomainName() {
    return MxEventNotifier::GetConfigStringFrom(kPrimaryDomainSection, kPrimaryDomainKey);
}

}  // namespace tarvex
