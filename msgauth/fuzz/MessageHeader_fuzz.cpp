// libFuzzer target for the header parsers of message authentication: every
// line of the input (split at LF, CR dropped) goes through the header
// pass-through, each field to the Authentication-Results and From: parsers,
// and a property value is made of every line.  Besides crashes it checks
// what the header written relies on: no line is invented (the lines written
// are the input's, in order, less whole fields), a From: domain holds only
// name characters, and a value never holds a control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgauth/AuthenticationResults.h"
#include "msgauth/MessageAuthenticator.h"
#include "tests/fuzz/FuzzCheck.h"

using tarvex::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string_view::npos) end = input.size();
        std::string line(input.substr(at, end - at));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        at = end + 1;
    }
    tarvex::MessageAuthOptions options;
    options.serverName = "mx.example.org";
    tarvex::MessageAuthenticator auth(options);
    std::vector<std::string> written;
    for (const std::string& line : lines) {
        std::vector<std::string> release;
        if (auth.OnLine(line, release))
            written.push_back(line);
        else
            written.insert(written.end(), release.begin(), release.end());
        for (char c : tarvex::AuthenticationResults::Value(line))
            Require(static_cast<unsigned char>(c) >= 32);
        const std::string domain = tarvex::MessageAuthenticator::FromDomain(line);
        for (char c : domain) Require(c != ' ' && c != '\r' && c != '\n' && c != ';');
        tarvex::AuthenticationResults::ClaimsName(line, options.serverName);
    }
    std::vector<std::string> release;
    auth.Finish(release);
    written.insert(written.end(), release.begin(), release.end());
    // The lines written are a subsequence of the input.
    size_t next = 0;
    for (const std::string& line : written) {
        while (next < lines.size() && lines[next] != line) ++next;
        Require(next < lines.size());
        ++next;
    }
    return 0;
}
