// Building and recognising Authentication-Results fields.
#include "msgauth/AuthenticationResults.h"

#include <cctype>

#include "util/KvString.h"

namespace tarvex {

namespace {

// RFC 2045 token characters.
bool IsTokenChar(unsigned char c) {
    // Excludes space, control characters, DEL and bytes above 126, so text in UTF-8 is not a token
    // and gets quoted.
    if (c <= 32 || c >= 127) return false;
    static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
    return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!IsTokenChar(c)) return false;
    return true;
}

}  // namespace

std::string AuthenticationResults::Value(std::string_view text) {
    const size_t at = text.rfind('@');
    if (IsToken(text) || (at != std::string_view::npos && (at == 0 || IsToken(text.substr(0, at))) &&
                          IsToken(text.substr(at + 1))))
        return std::string(text);
    std::string quoted = "\"";
    for (unsigned char c : text) {
        // Dropping control characters keeps a line break in a message's text from starting a new
        // header line.
        if (c < 32 || c == 127) continue;
        // Quotes and backslashes get a backslash, so a"b becomes "a\"b" and cannot end the quoted
        // string early.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

std::vector<std::string> AuthenticationResults::Build(const std::string& serverName, const SpfOutcome& spf,
                                                      const std::string& mailFrom,
                                                      const std::vector<DkimResult>& dkim,
                                                      const DmarcOutcome& dmarc) {
    std::vector<std::string> results;
    // An empty domain means there is no SPF result to report, and the part is left out; DMARC
    // below follows the same rule. DKIM is reported even without a signature, as "dkim=none".
    if (!spf.domain.empty())
        results.push_back(
            "spf=" + spf.result +
            (spf.helo ? " smtp.helo=" + Value(spf.domain) : " smtp.mailfrom=" + Value(mailFrom)));
    if (dkim.empty()) {
        results.push_back("dkim=none");
    } else {
        // Each signature gets its own result, in the order given. The reason is written only for
        // signatures that did not pass.
        for (const DkimResult& signature : dkim) {
            std::string text = "dkim=" + signature.result;
            if (!signature.reason.empty() && signature.result != "pass")
                text += " reason=" + Value(signature.reason);
            text += " header.d=" + Value(signature.domain);
            if (!signature.selector.empty()) text += " header.s=" + Value(signature.selector);
            if (!signature.signaturePrefix.empty()) text += " header.b=" + Value(signature.signaturePrefix);
            results.push_back(std::move(text));
        }
    }
    if (!dmarc.domain.empty()) {
        std::string text = "dmarc=" + dmarc.result;
        if (!dmarc.policy.empty()) text += " policy.dmarc=" + dmarc.policy;
        text += " header.from=" + Value(dmarc.domain);
        results.push_back(std::move(text));
    }
    std::vector<std::string> lines;
    lines.push_back("Authentication-Results: " + serverName + (results.empty() ? "; none" : ";"));
    for (size_t i = 0; i < results.size(); ++i)
        lines.push_back("\t" + results[i] + (i + 1 < results.size() ? ";" : ""));
    return lines;
}

bool AuthenticationResults::ClaimsName(std::string_view field, const std::string& serverName) {
    static constexpr std::string_view kName = "authentication-results";
    // The field must be longer than the name, since a colon has to follow. Letter case does not
    // matter, and blanks before the colon are allowed.
    if (field.size() <= kName.size() ||
        !EqualsNoCase(std::string(field.substr(0, kName.size())), std::string(kName)))
        return false;
    size_t at = kName.size();
    while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) ++at;
    if (at >= field.size() || field[at] != ':') return false;
    ++at;
    // The authserv-id is the first value after the colon; comments and
    // folding white space may come before it.
    int depth = 0;
    // Skips white space and comments, counting depth because comments may nest: in "(a (b) c)
    // mx.test" the depth goes 1, 2, 1, 0 and the loop stops at the m.
    for (; at < field.size(); ++at) {
        const char c = field[at];
        if (depth > 0) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            continue;
        }
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    }
    // The id ends at a semicolon, white space or an opening comment, so a version number after it
    // is not compared.
    size_t end = at;
    while (end < field.size() && field[end] != ';' && field[end] != ' ' && field[end] != '\t' &&
           field[end] != '\r' && field[end] != '\n' && field[end] != '(')
        ++end;
    std::string id(field.substr(at, end - at));
    // A quoted id names the same server as the plain one, so the quotes are removed before
    // comparing.
    if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
    // An empty id is no claim, even if serverName is empty too.
    return !id.empty() && EqualsNoCase(id, serverName);
}

}  // namespace tarvex
