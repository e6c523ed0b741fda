// What the SMTP sender asks of the module that owns the client sessions
// (the SMTP receiver, whose listening object holds them): a new session
// for one destination entry, which takes the job when it starts.
#pragma once

#include <memory>
#include <string>

class MxEvent_SendMessage;

class SmtpClientSessionFactory {
  public:
    virtual ~SmtpClientSessionFactory() = default;
    // `entry`: a dotted address, optionally followed by "(" + name + ")".
    // `port` -1 is the service's default (25).  True: the session owns
    // the job.  False: `error` begins with 496, 497 or 498 and the job is
    // still the caller's.
    virtual bool OpenClientSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job,
                                   int port, std::string& error) = 0;
};
