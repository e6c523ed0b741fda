// libFuzzer target for the SMTP line parsers (RFC 5321 sections 4.1 and
// 4.2): every line of the input, split at LF, goes to the command parser and
// to one reply parser that carries its multi-line state from line to line.
// Besides crashes it checks what the sessions rely on: a parsed command is
// one of the table's and its argument is text of the line; a complete reply
// has a code from 200 to 599 and no more text than the parser's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SmtpCommands.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using tarvex::fuzz::Require;

using tarvex::SmtpReplyParser;

void CheckCommand(std::string_view line) {
    tarvex::SmtpCommand command;
    std::string error;
    if (!tarvex::ParseCommand(line, command, error)) {
        Require(!error.empty() && command.argument.empty());
        return;
    }
    Require(!tarvex::GetCommandName(command.code).empty());
    Require(tarvex::LookUpCommand(line.substr(0, 4)) == command.code);
    Require(line.ends_with(command.argument));
}

void CheckReply(SmtpReplyParser& parser, std::string_view line) {
    int code = 0;
    std::string text, error;
    switch (parser.ParseReply(line, code, text, error)) {
        case SmtpReplyParser::Result::Complete:
            Require(code >= 200 && code <= 599 && !parser.InReply());
            Require(text.size() <= SmtpReplyParser::kMaxReplyBytes);
            break;
        case SmtpReplyParser::Result::Continued:
            Require(parser.InReply());
            break;
        case SmtpReplyParser::Result::Error:
            Require(!error.empty() && !parser.InReply());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    SmtpReplyParser parser;
    while (!input.empty()) {
        const size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        CheckCommand(line);
        CheckReply(parser, line);
    }
    return 0;
}
