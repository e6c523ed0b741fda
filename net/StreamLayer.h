// A layer between the bytes a stream moves on the network and the bytes its
// reader and writer see (TLS over memory buffers): the stream hands it what
// arrived and sends what it produces.  Used only in the stream's data
// thread.  What it is given is network input; it judges it itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class StreamLayer {
  public:
    enum class Step { kDone, kWantInput, kFailed };

    virtual ~StreamLayer() = default;
    // Advances the handshake with what has been put in so far.
    virtual Step Handshake() = 0;
    // Network bytes received; false when the layer has failed on them.
    virtual bool PutInput(const char* bytes, std::size_t length) = 0;
    // Appends what plaintext is ready to `out`: the count appended (> 0),
    // 0 when more input is needed, -1 when the layer has ended (the peer's
    // close, or a failure).
    virtual int ReadPlain(std::string& out) = 0;
    // Plaintext to send; false when the layer has failed.
    virtual bool WritePlain(std::string_view bytes) = 0;
    // Moves the network bytes to send now into `out` (appended).
    virtual void TakeOutput(std::string& out) = 0;
    // Queues the orderly end (its bytes come out of TakeOutput).
    virtual void Shutdown() = 0;
    // Why the last step failed, for the log.
    virtual std::string GetFailure() const = 0;
    // What was agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
    virtual std::string Describe() const = 0;
    // Whether the peer's certificate was checked and found valid.
    virtual bool IsPeerVerified() const = 0;
};
