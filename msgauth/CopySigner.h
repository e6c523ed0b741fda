// The DKIM signature of a copy of a stored message that leaves for remote
// hosts without having been signed as it was received (mail forwarded from
// an account).  A message is signed only when it is a local sender's and
// came from a trusted client: one that carries an Authentication-Results
// field of this server was checked as mail from outside and is never signed;
// one that has a signature of the key's domain already keeps it alone.  The
// text is read from its file in blocks, never whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msgauth/DkimSigner.h"

namespace tarvex {

class CopySigner {
  public:
    using KeyFinder = DkimKeyFinder;

    // The lines of the DKIM-Signature field for the message whose header
    // fields are `fields` (each whole, folding kept) and whose text is in
    // `fd` from `offset` to its end; empty when none is due, or with
    // `error` set when signing failed for good (the copy goes unsigned);
    // nullopt with `error` set when a passing fault of the machine kept
    // the key or the text from being read (the copy waits).
    static std::optional<std::vector<std::string>> Lines(const std::vector<std::string>& fields,
                                                         const std::string& mailFrom,
                                                         const std::string& serverName, int fd,
                                                         uint64_t offset, const KeyFinder& findKey,
                                                         std::string& error);

    // Whether a DKIM-Signature field names `domain` in its d= tag.
    static bool SignedBy(const std::string& field, const std::string& domain);
};

}  // namespace tarvex
