// Dovecot's dict proxy protocol, server side, for the siblings' logins:
// the requests the passdb and the last_login plugin send, and nothing else.
#include "mailaccess/LoginDict.h"

#include <arpa/inet.h>

namespace tarvex {

namespace {

// A request line is cut into unescaped fields first, then its first byte picks the action; until a
// greeting has set greeted_, any other command is refused. Lookups are answered at once from the
// backend, while addresses set in a transaction are only collected under its id until a commit
// registers them or a rollback drops them. Bad input makes HandleLine return false, whereas a
// backend failure becomes an F reply and the connection goes on.
constexpr std::string_view kPassdbPrefix = "shared/passdb/";
constexpr std::string_view kLastLoginPrefix = "shared/last-login/";
// The protocol version Dovecot 2.3 speaks.
constexpr std::string_view kMajorVersion = "3";
// A login opens one transaction and sets one key; room for a few more.
constexpr size_t kMaxTransactions = 8;
// Counts the addresses kept in one transaction, not its S lines: a set that keeps nothing takes no
// room. With 8 kept, a further S for whatever key returns false.
constexpr size_t kMaxSets = 8;

// The IPv4 address of a client address as Dovecot writes it (an IPv4
// client on an IPv6 socket too); empty for anything else.
std::string Ipv4Of(std::string_view address) {
    if (address.substr(0, 7) == "::ffff:") address.remove_prefix(7);
    // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string text(address);
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? text : std::string();
}

}  // namespace

// Escaping tab and LF keeps a value inside its field and its reply on one line. A tab between two
// letters turns three bytes into four: the letter, \001, 't', the letter.
std::string TabEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\001':
                // An octal escape takes at most three digits, so this is byte 1 followed by the
                // character '1'.
                escaped += "\0011";
                break;
            case '\t':
                escaped += "\001t";
                break;
            case '\r':
                escaped += "\001r";
                break;
            case '\n':
                escaped += "\001n";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

// Leaves at least one field even for an empty line, so callers may read fields[0] unchecked; a
// trailing tab adds an empty last field. After false, `fields` holds a partial result.
bool SplitTabEscaped(std::string_view line, std::vector<std::string>& fields) {
    fields.assign(1, std::string());
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
            continue;
        }
        // No field holds a NUL: the store's names end at one.
        if (c == '\0') return false;
        if (c != '\001') {
            fields.back().push_back(c);
            continue;
        }
        if (++i == line.size()) return false;
        switch (line[i]) {
            case '1':
                fields.back().push_back('\001');
                break;
            case 't':
                fields.back().push_back('\t');
                break;
            case 'r':
                fields.back().push_back('\r');
                break;
            case 'n':
                fields.back().push_back('\n');
                break;
            default:
                return false;
        }
    }
    return true;
}

bool LoginDictConnection::HandleLine(std::string_view line, std::string& out) {
    if (line.empty() || line.size() > kMaxLine) return false;
    std::vector<std::string> fields;
    if (!SplitTabEscaped(line.substr(1), fields)) return false;
    const char command = line[0];
    // A second H finds no case in the switch below and ends the connection.
    if (!greeted_) return command == 'H' && Hello(fields);
    switch (command) {
        case 'L': {
            // L<key>[\t<user>]
            const std::string& key = fields[0];
            if (key.compare(0, kPassdbPrefix.size(), kPassdbPrefix) != 0) {
                out += "N\n";
                return true;
            }
            // The first slash divides mechanism from user, so "PLAIN/a/b" asks for user "a/b". An
            // empty mechanism gets N; an empty user is left to the backend.
            const std::string_view rest = std::string_view(key).substr(kPassdbPrefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos || slash == 0) {
                out += "N\n";
                return true;
            }
            std::string answer;
            switch (backend_.Lookup(rest.substr(0, slash), rest.substr(slash + 1), answer)) {
                case LoginLookup::kFound:
                    out += "O" + TabEscape(answer) + "\n";
                    break;
                case LoginLookup::kUnknown:
                    out += "N\n";
                    break;
                case LoginLookup::kStoreFailure:
                    out += "F" + TabEscape(answer.empty() ? "The store cannot be read." : answer) + "\n";
                    break;
            }
            return true;
        }
        case 'B':
            // B<id>[\t<user>]
            if (fields[0].empty() || transactions_.count(fields[0]) ||
                transactions_.size() >= kMaxTransactions)
                return false;
            // operator[] creates the empty entry that later S, C and R lines must find.
            transactions_[fields[0]];
            return true;
        case 'S': {
            // S<id>\t<key>\t<value>
            if (fields.size() < 3) return false;
            const auto transaction = transactions_.find(fields[0]);
            if (transaction == transactions_.end() || transaction->second.size() >= kMaxSets) return false;
            const std::string& key = fields[1];
            // Other keys are accepted without effect, so their transaction can still commit.
            if (key.compare(0, kLastLoginPrefix.size(), kLastLoginPrefix) == 0) {
                std::string address = Ipv4Of(std::string_view(key).substr(kLastLoginPrefix.size()));
                // An IPv6 client has nothing to register.
                if (!address.empty()) transaction->second.push_back(std::move(address));
            }
            return true;
        }
        case 'C':
            return Commit(fields[0], out);
        case 'R':
            // erase returns 0 for an id that is not open, which ends the connection; a rollback
            // sends no reply.
            return transactions_.erase(fields[0]) == 1;
        default:
            return false;
    }
}

bool LoginDictConnection::Hello(const std::vector<std::string>& fields) {
    // H<major>\t<minor>\t<value type>\t<user>\t<dict name>; values are strings.
    if (fields.size() < 5 || fields[0] != kMajorVersion || fields[2] != "0") return false;
    greeted_ = true;
    return true;
}

bool LoginDictConnection::Commit(const std::string& id, std::string& out) {
    const auto transaction = transactions_.find(id);
    if (transaction == transactions_.end()) return false;
    std::string failed;
    for (const auto& address : transaction->second) {
        // One failure does not stop the remaining registrations; the reply names the last address
        // that failed. `failed` can double as the flag because no empty address is ever stored.
        if (!backend_.Register(address)) failed = address;
    }
    // Erased whatever the outcome, so the id and its place are free again.
    transactions_.erase(transaction);
    if (failed.empty()) {
        out += "O" + TabEscape(id) + "\n";
    } else {
        out += "F" + TabEscape(id) + "\t" +
               TabEscape("Cannot register the address " + failed + " for relaying in the store.") + "\n";
    }
    return true;
}

}  // namespace tarvex
