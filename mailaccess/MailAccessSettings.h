// What a sibling reads at its start: its ports from its section of the
// store ("Tarvex-Imap": "ImapPort", "ImapsPort"; "Tarvex-Pop3": "Pop3Port",
// "Pop3sPort"), the SMTP server's certificate ("SmtpReceiver":
// "TlsCertificateFile", "TlsKeyFile", relative to the install root), the
// mailbox root, and the unprivileged users Dovecot runs as.  Values come
// from the store and the file system of the install root.
#pragma once

#include <string>
#include <vector>

#include "mailaccess/DovecotConfig.h"

namespace tarvex {

struct MailAccessStart {
    DovecotSettings dovecot;
    std::string mailboxRoot;
    // Lines for the sibling's log (TLS off, and why).
    std::vector<std::string> notes;
};

// false with `error` set when the sibling cannot run: no install root, a
// store that cannot be read now, a port out of range, mailboxes that
// belong to root.
bool ReadMailAccessStart(MailProtocol protocol, MailAccessStart& start, std::string& error);

}  // namespace tarvex
