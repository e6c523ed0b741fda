// The protocol of one SMTP client session (RFC 5321 sections 3, 4.2 and
// 4.5.3.2): greeting, EHLO or HELO, then one message (MAIL, RCPT for each
// recipient, DATA, the dot-stuffed text, ".") or the commands of a command
// job (ETRN), and QUIT.  To a host that offers PIPELINING (RFC 2920) MAIL,
// the RCPTs and DATA go in one write and their replies are taken in that
// order, with the outcomes of the one-by-one dialogue.  MAIL carries
// BODY=8BITMIME (RFC 6152) and SIZE= (RFC 1870) to a host that offers them.
// A session whose message was delivered may carry the next job's message in
// a new transaction on the same connection (RFC 5321 section 3.3).  It takes
// one reply line at a time and returns the command to send as a value; the
// connection reads, writes and hangs up.  Replies are untrusted remote
// input: any 4xx is temporary, any 5xx permanent, and at RCPT a reply
// concerns that recipient alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/MxLog.h"
#include "smtp/SmtpClientSecurity.h"
#include "smtp/SmtpCommands.h"
#include "smtp/SmtpDotStuffer.h"
#include "smtp/SmtpTransferStats.h"

class MxEvent_SendMessage;

namespace tarvex {

// Where a client session writes its log lines.
class SmtpClientLog {
  public:
    virtual ~SmtpClientLog() = default;
    virtual bool WillLog(MxLogClass logClass, int level) = 0;
    virtual void Log(MxLogClass logClass, int level, std::string_view text) = 0;
};

class SmtpClientSession {
  public:
    enum State : int {
        kGreeting = 5,
        kEhloReply = 6,
        kHeloReply = 7,
        kMail = 8,
        kNextCommand = 9,
        kCommandReply = 10,
        kMailReply = 11,
        kNextRcpt = 12,
        kRcptReply = 13,
        kDataReply = 14,
        kBody = 15,
        kDataEndReply = 16,
        kFinished = 17,
        kIdle = 18,  // between two transactions: no job, nothing awaited
        kQuitReply = 20,
        kShutDown = 21,
        kHangUp = 22,
        kClosed = 23,
        kStartTlsReply = 24,  // STARTTLS sent
        kTlsHandshake = 25,   // its 220 came: the connection's handshake is due
        kAuthReply = 26,      // AUTH (or a LOGIN step) sent to the smart host
    };

    static constexpr const char* kNotConnected = "499 Connection not established.";
    // RFC 5321 section 4.5.3.2: the greeting and each reply within 5
    // minutes, the reply to the final "." within 10.
    static constexpr uint32_t kReplyTimeoutMs = 300000;
    static constexpr uint32_t kDataEndTimeoutMs = 600000;
    // More recipients than this go one by one even to a host that pipelines,
    // so that its replies cannot fill the connection while we still write.
    static constexpr size_t kMaxPipelinedRcpts = 100;

    // `host` is our name in HELO/EHLO and the domain of a sender that has
    // none.  The job stays the caller's; the session reads and fills it
    // until it is reported.
    SmtpClientSession(MxEvent_SendMessage& job, std::string host, int connectionNumber, SmtpClientLog& log);

    // TLS and login of this connection (none by default).
    void SetSecurity(SmtpClientSecurity security) { security_ = std::move(security); }
    // After a reply: the connection's TLS handshake is due (state 25).
    bool TakeTlsRequest() { return std::exchange(tlsRequested_, false); }
    // The handshake ended well: the EHLO to send again (RFC 3207 section
    // 4.2); before the greeting (implicit TLS) nothing.  Failed: the
    // session ends for now; under "may" WantsPlainRetry() then says the
    // same host is to be tried again in plain text.
    std::optional<std::string> OnTlsStarted(const std::string& description, bool verified);
    void OnTlsFailed(const std::string& reason);
    bool WantsPlainRetry() const { return plainRetry_; }

    // One reply line from the host; the command to send next, if any.
    std::optional<std::string> OnReplyLine(std::string_view line);
    // The connection is up (the greeting is awaited).
    void OnConnected(const std::string& peerAddress);

    // In state 15: the next piece of the dot-stuffed message text, read
    // from the job's file; false at its end, when EndOfData is to be sent.
    // A failed read ends the session as fatal (state 22) with false.
    bool NextBodyChunk(std::string& out);
    // The final "." after the text; state 16.
    std::string EndOfData();
    // State 17: the job has its outcome; the QUIT to send, state 20.
    std::string Quit();

    // No reply within the time limit: a temporary failure, state 22.
    void OnTimeout();
    // The connection ended.  A session that had no outcome yet fails for
    // now with its last error ("499 Connection not established." before
    // the greeting).
    void OnClosed();
    // The command just produced could not be written: a temporary failure
    // (the host may take it later), named by the command.
    void OnSendFailed(std::string_view error);
    // The server stops: state 21, the job is not answered.
    void ShutDown() {
        shutDown_ = true;
        EnterState(kShutDown);
    }
    bool IsShutDown() const { return shutDown_; }

    // The longest wait for the reply awaited in the current state.
    uint32_t GetReplyTimeoutMs() const {
        return state_ == kDataEndReply ? dataEndTimeoutMs_ : replyTimeoutMs_;
    }
    void SetReplyTimeouts(uint32_t replyMs, uint32_t dataEndMs) {
        replyTimeoutMs_ = replyMs;
        dataEndTimeoutMs_ = dataEndMs;
    }
    // Whether MAIL carries BODY and SIZE to a host that offers them (the
    // server's "EsmtpExtensions"); off: MAIL with the path alone.
    void SetMailParameters(bool on) { mailParameters_ = on; }

    // Puts every recipient of the job's node item into its list for the
    // outcome (the contract is in Module_SmtpSender.h).  A job that a reused
    // connection lost before any reply keeps its recipients as they were.
    void PlaceRecipients();

    // State 17 after a message was delivered: the connection is fit for
    // another transaction (the host has answered everything it was sent).
    bool CanCarryAnother() const;
    // The job has been reported: state 18, nothing is awaited.
    void EnterIdle();
    // State 18: the next job's transaction on this connection; its MAIL
    // (with the RCPTs and DATA to a host that pipelines).
    std::string BeginNext(MxEvent_SendMessage& job);
    // State 16 to a host that offers PIPELINING: the commands BeginNext
    // will give for `job`, to be sent with the final "." (RFC 2920 section
    // 3.1); the replies to them are the next job's once this one is
    // reported.
    bool MayPipelineNext() const { return pipelining_ && state_ == kDataEndReply && !shutDown_; }
    std::string NextTransactionText(MxEvent_SendMessage& job) const;
    void NotePipelinedNext() { SmtpLogTrace(3, "The next message's commands follow the final \".\"."); }
    // State 18: the host sent a line though nothing was awaited.
    void OnLineBetweenJobs(std::string_view line);
    // A job on a reused connection that the host closed (or answered 421 at
    // MAIL, or left unanswered) before any other reply: the host most likely
    // gave up the idle connection, and the job is for a new one.
    bool LostBeforeReply() const { return reused_ && !answered_ && temporary_ && !sent_; }
    bool IsReused() const { return reused_; }

    int GetState() const { return state_; }
    bool IsSent() const { return sent_; }
    bool IsFatal() const { return fatal_; }
    bool IsTemporary() const { return temporary_; }
    bool HasOutcome() const { return sent_ || fatal_ || temporary_; }
    const std::string& GetErrorText() const { return errorText_; }
    const std::string& GetTranscript() const { return transcript_; }
    // A command's text as sent, recorded in the transcript.
    std::string Record(std::string text);

  private:
    using Command = std::optional<std::string>;

    void EnterState(int state);
    Command OnReply(int code, const std::string& text);
    Command Fatal(std::string error);
    Command Temporary(std::string error);
    // Common classification: 421 and other 4xx temporary, 5xx fatal.
    Command Refused(int code, const std::string& text, std::string_view stage,
                    std::string_view temporaryText);
    Command StartMessage();
    // The commands that open a transaction for `job` (its text from
    // `bodyOffset` of its file): MAIL, and to a host that pipelines the
    // RCPTs and DATA as well.
    std::vector<std::string> TransactionCommands(MxEvent_SendMessage& job, off_t bodyOffset) const;
    // MAIL's reverse-path: "<>" as empty, a sender without a domain one of ours.
    std::string EnvelopeSender(const MxEvent_SendMessage& job) const;
    // The MAIL parameters for what the host offered: BODY and SIZE.
    std::string MailParameters(const MxEvent_SendMessage& job, off_t bodyOffset) const;
    Command NextRcpt();
    // Every recipient was refused: the outcome without DATA.
    Command NoRecipientAccepted();
    Command NextCommand();
    // After EHLO (again): STARTTLS, the login or the job, as the policy says.
    Command AfterEhlo(const std::string& text);
    Command OnAuthReply(int code, const std::string& text);
    std::string ReplyLine(int code, const std::string& text) const;

    void SmtpLogTrace(int level, std::string_view text) { Log(MxLogClass::Trace, level, text); }
    void Log(MxLogClass logClass, int level, std::string_view text);

    void StartJob(MxEvent_SendMessage& job);
    // The 250 to the final ".": the accepted recipients' lines in the file
    // are marked done at once.
    void RecordDelivered();

    MxEvent_SendMessage* job_ = nullptr;
    const std::string host_;
    const int connectionNumber_;
    SmtpClientLog& log_;
    int state_ = kGreeting;
    SmtpReplyParser parser_;
    bool sent_ = false;
    bool fatal_ = false;
    bool temporary_ = false;
    bool shutDown_ = false;
    bool pipelining_ = false;    // the host offered PIPELINING in its EHLO reply
    bool eightBitMime_ = false;  // ... 8BITMIME
    bool size_ = false;          // ... SIZE
    bool mailParameters_ = true;
    size_t pipelinedRcpts_ = 0;   // replies to RCPTs sent with MAIL still to come
    bool pipelinedData_ = false;  // DATA went with them
    bool reused_ = false;         // the job is not the connection's first
    bool answered_ = false;       // the host has replied within this job (other than 421 to MAIL)
    // The temporary failure was the host's 4xx to this transaction (MAIL,
    // RCPT, DATA or "."), not a failure of the host as a whole.
    bool transactionDeferred_ = false;
    std::string errorText_ = kNotConnected;
    std::string transcript_;
    std::string peerAddress_;
    // Accepted at RCPT, delivered only by the 250 to the final ".".
    std::vector<std::string> accepted_;
    // The reply that ended the transaction for the accepted recipients.
    std::string endReply_;
    SmtpDotStuffer stuffer_;
    off_t bodyOffset_ = 0;  // where the text begins in the job's file
    off_t bodyRead_ = 0;
    SmtpTransferStats transfer_;
    uint32_t replyTimeoutMs_ = kReplyTimeoutMs;
    uint32_t dataEndTimeoutMs_ = kDataEndTimeoutMs;
    SmtpClientSecurity security_;
    bool tls_ = false;  // the connection runs TLS
    bool tlsRequested_ = false;
    bool plainRetry_ = false;
    bool loggedIn_ = false;
    bool loginStep_ = false;  // AUTH LOGIN: the user name was sent, the password is next
};

}  // namespace tarvex
