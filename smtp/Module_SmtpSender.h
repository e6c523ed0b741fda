// The SMTP sender module: turns each MxEvent_SendMessage of the outgoing
// queue into SMTP client sessions, one destination entry after the other
// while the failures are temporary, and answers every job with exactly one
// MxEvent_SentMessage or MxEvent_NotSentMessage.  A connection that has
// delivered a message waits a moment in the module's pool, and a job for the
// same destination entry becomes its next transaction instead of a new
// connection ("MaxMessagesPerConnection", "ConnectionIdleTime"); a job
// marked as a successor goes behind the message a connection there is
// carrying, pipelined with its final "." to a host that offers PIPELINING,
// and a job waits for such a connection rather than open one more than
// "MaximumOutgoingConnections" (SmtpSessionPool::Place).  The jobs
// come from the outgoing queue and are trusted; what the remote hosts said
// is in them.
//
// What the outgoing queue receives
// --------------------------------
// The job's node item (`job.node`) is the record of every recipient.  When
// the answer is posted, `node->rcpts` is empty and each recipient stands in
// exactly one of these lists:
//   doneRcpts                     delivered: covered by the 250 to the final
//                                 "." (never a 250 to RCPT alone);
//   failedRcpts / failedReasons   refused for good by a 5xx: at RCPT (the
//                                 reply line), at DATA or after "." (every
//                                 recipient accepted at RCPT, that reply line),
//                                 and, in a fatal answer, every recipient
//                                 not yet placed (the answer's errorText);
//   deferredRcpts / deferredReasons
//                                 still pending, to be retried when the
//                                 destination's retry is due: refused with a
//                                 4xx at RCPT (the reply line; a 552 to RCPT
//                                 counts as 452), and, in a non-fatal
//                                 NotSent answer, every recipient not yet
//                                 placed (the answer's errorText).
// The 250 to the final "." is recorded in the message file (the job's
// rcptOffsets) by the session before the answer is posted.
// Reply lines are "code text", the lines of a multi-line reply joined by LF.
// Any list may be non-empty in any answer: a SentMessage can come with
// failed and deferred recipients, a fatal NotSentMessage with deferred ones.
//
// The answers:
//   MxEvent_SentMessage      the last host tried answered 250 to the final
//                            ".": doneRcpts is not empty.  remoteHost and
//                            remoteAddress name that host (the name in
//                            parentheses of its destination entry, and its
//                            dotted address).
//   MxEvent_NotSentMessage   nothing was delivered by the last host tried.
//     fatal = true, temporary = false: the host refused for good (a 5xx to
//       the greeting, HELO/EHLO, MAIL, DATA or the final ".", every RCPT
//       refused with a 5xx, a failure to read the message file).  The recipients not yet placed are failed
//       with errorText.  No further entry is tried.
//     fatal = false, temporary = true: the destination failed for now on
//       its last entry (a 4xx to the greeting, HELO/EHLO, MAIL, DATA or the
//       final ".", a 421 at any stage, every recipient deferred, a reply
//       that cannot be read or is over-long, a reply time-out, a connection
//       that was refused, failed or dropped).  node->transactionDeferred
//       tells a 4xx to MAIL, RCPT, DATA or "." (the host is up and deferred
//       this message) from a failure of the host as a whole.
//       Earlier entries were tried first; before each next entry every
//       recipient not delivered and not failed went back into `rcpts`.
//     fatal = false, temporary = false: the job could not be started here
//       ("498 Local server shutting down.", "497 Cannot create local node
//       to connect to remote server.", "496 Cannot connect local node to
//       remote server: ...", or a destination without any entry).  Every
//       recipient is deferred; retry later.
//     errorText is never empty ("Unspecified error has occured." at the
//     least); sessionLog is the transcript of the last session ("<<" +
//     line read, ">>" + command sent, each with CR LF), empty when none ran;
//     remoteHost and remoteAddress name the last entry tried.
//   A command job (isCommand) succeeds when `replies` holds one positive reply line
//   per command (commandCount); its node lists are left alone.
//   A job whose session still runs when the server stops is not answered.
//   Each job is answered on its own, whether or not its connection carried
//   another before it: a reply belongs to the transaction that asked for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/MxThreadedNotifier.h"
#include "smtp/SmtpClientSecurity.h"
#include "smtp/SmtpSessionPool.h"

class MxEvent_SendMessage;

class Module_SmtpSender : public MxThreadedNotifier {
  public:
    static constexpr int kModuleId = 1;
    static constexpr const char* kUnspecifiedError = "Unspecified error has occured.";
    static constexpr int kDefaultMessagesPerConnection = 100;
    static constexpr int kDefaultIdleMs = 1000;

    // Opens a client session for one destination entry; the session owns
    // the job when it returns true.  The default asks the SMTP receiver's
    // listening object; tests put another one in.
    using SessionOpener = std::function<bool(const std::string& entry,
                                             std::unique_ptr<MxEvent_SendMessage>& job, std::string& error)>;

    Module_SmtpSender();
    ~Module_SmtpSender() override;

    void InitializeModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    // Waiting connections quit; none waits from now on.
    void SystemStopping() override;
    // A message job that a connection open to its first destination entry
    // takes (or waits for: SmtpSessionPool::Place) goes there at once,
    // from the poster's thread (that connection's own thread sends it);
    // any other is queued for the module's thread.
    bool HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) override;

    // Takes the next entry of the job's destination and opens a session to
    // it.  False when no entry is left (the job is still the caller's);
    // true when a session took the job or the job has been answered.
    bool DispatchJob(std::unique_ptr<MxEvent_SendMessage>& job);
    // The outcome of a session, called in its thread: answers the job or
    // dispatches it to the next entry.  `sent` means the host answered 250
    // to the final ".".  Throws MxException_InvalidMessageSent without a job.
    void ReportJobResult(bool sent, std::unique_ptr<MxEvent_SendMessage> job, bool fatal, bool temporary,
                         const std::string& transcript, const std::string& errorText,
                         const std::string& logPrefix, const std::string& nodeName,
                         const std::string& nodeAddress);

    // A job for a new connection to `entry` (not one that waits): the
    // connection that carried it closed before its transaction began.
    void DispatchFresh(std::unique_ptr<MxEvent_SendMessage> job, const std::string& entry);

    // The pool, for client connections that have carried `carried` jobs to
    // `entry`: true when the connection is to wait for another job.
    bool OfferConnection(const std::string& entry, tarvex::SmtpReusableConnection& connection, int carried);
    // The connection closes: the successors that waited for it (none other
    // to their entry being open) go to new connections.
    void WithdrawConnection(tarvex::SmtpReusableConnection& connection, const std::string& entry);
    tarvex::SmtpSessionPool& GetPool() { return pool_; }

    void SetSessionOpenerForTesting(SessionOpener opener) { opener_ = std::move(opener); }

    // TLS and login for a connection to the job's destination at `address`
    // (named `name` in its entry): "TlsPolicy", and for the smart host its
    // port ("SmartHostPort", 465 meaning implicit TLS) and login
    // ("SmartHostUser", "SmartHostPassword" of section "DnsResolution").
    tarvex::SmtpClientSecurity SecurityFor(const MxEvent_SendMessage& job, const std::string& address,
                                           const std::string& name);
    // The port of a connection for the job: -1 is the SMTP port.
    int PortFor(const MxEvent_SendMessage& job) const;
    // "may": the handshake with `address` failed; the job goes to a new
    // connection to the same entry that sends without TLS.
    void RetryWithoutTls(std::unique_ptr<MxEvent_SendMessage> job, const std::string& entry,
                         const std::string& address);

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;
    // The common loop, which also ends the waits of the pool's connections
    // when they are due.
    void ThreadLoop() override;

  private:
    // Makes the job this module's: its sender and the entries to try.
    void Adopt(MxEvent_SendMessage& job);
    // Opens a session for `entry`; a failure answers the job.
    bool OpenOrAnswer(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job);
    bool OpenSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job, std::string& error);
    void AnswerNotSent(std::unique_ptr<MxEvent_SendMessage> job, bool fatal, bool temporary,
                       std::string errorText, const std::string& transcript, const std::string& nodeName,
                       const std::string& nodeAddress);

    SessionOpener opener_;
    tarvex::SmtpSessionPool pool_;
    tarvex::SmtpClientSecurity::Policy tlsPolicy_ = tarvex::SmtpClientSecurity::Policy::kMay;
    tarvex::SslContextPtr anyCertificate_;  // "may" and "encrypt"
    tarvex::SslContextPtr verifying_;       // "verify"
    int smartHostPort_ = 25;
    std::string smartHostUser_;
    std::string smartHostPassword_;
    // Addresses whose next connection goes without TLS, once.
    std::mutex plainLock_;
    std::multiset<std::string> plainOnce_;
};
