// Delivery status reports (RFC 3464): the multipart/report text sent to the
// sender of a message that failed or was delayed, with a human-readable
// part, a message/delivery-status part (one block per recipient) and the
// reported message's header fields.  Also the status strings that carry a
// failure between modules ("511:text", RFC 3463 codes written as 5.1.1).
// Recipient addresses, reply texts and header fields come from the network:
// they are placed in the report as text, never interpreted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

struct DeliveryReport {
    using StringList = std::vector<std::string>;

    // "ddd:" + the reply's code and text when the reply carries an
    // enhanced status code ("550 5.1.1 User unknown" -> "511:550 User
    // unknown"); otherwise " " + the text after the code.  A code whose
    // subject or detail has more than one digit (RFC 3463 allows three:
    // "550 5.7.26 ...") cannot be written in three digits: it is kept
    // whole, "5.7.26:550 ...", and Build writes it as it stands.
    static std::string statusFromReply(std::string_view reply);

    // A remote's reply as one line: CR, LF and every other control byte
    // become blanks, so that no reply can add lines or fields to a report.
    static std::string FoldReply(std::string_view reply);
    // A MIME boundary no sender can foresee (RFC 2046 section 5.1.1: it must
    // not occur in the parts): random hex digits, "/", the domain.
    static std::string MakeBoundary(const std::string& primaryDomain);

    // Summary and detail of a simple report: `text` split at its first ':'.
    static void SplitSimpleText(const std::string& text, std::string& summary, std::string& detail);
    // The detail of a remote report: the host, its address and each refused
    // recipient with its reason; `statuses` receives statusFromReply of each.
    static std::string remoteReport(const std::string& host, const std::string& address,
                                    const StringList& rcpts, const StringList& reasons, StringList& statuses);
    static std::string localReport(const StringList& rcpts, const StringList& reasons);

    // Whether a message from `sender` gets no report: the null reverse-path
    // "<>", or a local part "root" (how older queue files hold it).
    static bool IsRootSender(std::string_view sender);
    // Whether a message is itself a report of this server: from the
    // postmaster and "Auto-Submitted: auto-generated".  A report on it would
    // only go back to the postmaster, and round again if that fails too.
    static bool IsOwnReport(std::string_view sender, std::string_view postmaster, const StringList& headers);

    // The whole report text, from "From: " to the closing boundary.
    std::string Build() const;

    std::string postmaster;
    std::string sender;
    std::string primaryDomain;
    std::string summary;
    std::string detail;
    StringList rcpts;     // one block each
    StringList statuses;  // empty: none given
    bool fatal = true;    // failure; false: delay
    int statusCode = 500;
    std::string codeText;
    std::string date;       // of the report
    std::string messageId;  // of the report
    std::string boundary;
    std::string arrivalDate;  // the reported message's file time
    std::string retryUntil;   // delay reports: the expiry date
    std::string headerPart;   // the reported message's header fields, or the error reading them
};

}  // namespace tarvex
