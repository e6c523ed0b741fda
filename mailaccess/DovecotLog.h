// Dovecot's log lines ("imap-login: Info: Login: user=<...>", with no time
// stamp of its own) into the sibling's log: Fatal, Panic and Error lines
// as ERROR, Warning as WARNG, the rest as TRACE, under the module
// "Dovecot".  The input is Dovecot's output; any bytes.
#pragma once

#include <string_view>

#include "core/MxLog.h"

namespace tarvex {

// The class and level of one of Dovecot's lines.
void ClassifyDovecotLine(std::string_view line, MxLogClass& logClass, int& level);
// Reads `fd` to its end, one log line per line of input.
void CopyDovecotLog(int fd, MxLog& log);

}  // namespace tarvex
