// The message event: the envelope of one message (sender and recipients) and
// the message file in a queue directory that holds it.  File format: "From: "
// + sender CR LF (the null reverse-path as "<>"), "Body: " + the declared
// body type CR LF when the client declared one, one "To: " (pending) or
// "to: " (done) + recipient CR LF each, CR LF, then the body with CR LF line
// ends.  Files are fsync'ed (and
// their directory after a new name) before an operation reports them
// complete.  Envelope and body arrive from the network: they are stored as
// they are and only the envelope is parsed on loading.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/MxNotifyEvent.h"
#include "platform/UniqueFd.h"

class MxEventNotifier;
namespace tarvex {
class GroupCommitter;
class SpareFiles;
}  // namespace tarvex

class MxEvent_Message : public MxNotifyEvent {
  public:
    using StringList = std::vector<std::string>;
    static constexpr uint32_t kNoBodyOffset = 0xFFFFFFFFu;
    // The envelope must lie within the first 64 KB of a file.
    static constexpr size_t kEnvelopeLimit = 65536;
    static constexpr time_t kExpirySeconds = 604800;
    // The sender of a message with the null reverse-path (RFC 5321 section
    // 4.5.5): reports and other automatic replies, never answered.
    static constexpr const char* kNullSender = "<>";

    MxEvent_Message();
    // Closes the file; a streamed file whose reception did not finish
    // (finishStreaming never succeeded, deleteMessageFile not called) is
    // deleted as well.
    ~MxEvent_Message() override;
    MxEvent_Message(const MxEvent_Message&) = delete;
    MxEvent_Message& operator=(const MxEvent_Message&) = delete;

    int GetEventId() const override { return tarvex::kEventMessage; }
    bool IsWellFormed(std::string& reason) const override;

    virtual const std::string& getMessageDirectory();
    virtual std::string makeFileName();
    virtual void setMailFrom(const std::string& sender);
    virtual void addRcptTo(const std::string& rcpt, int offset);
    virtual void addReceivedLine(const std::string& from, const std::string& fromAddress,
                                 const std::string& by, const std::string& protocol = "SMTP");
    virtual std::string formatDate(time_t when = -1);
    virtual std::string makeMessageId();
    virtual void addText(const std::string& line);
    virtual void moveEvent(MxEvent_Message& source, bool takeOver, bool keepSource);
    virtual unsigned resetFilePointer();
    virtual bool writeMessageFromEvent(bool deleteOld, bool failIfNotDeleted);
    // writeMessageFromEvent with every failure logged under `module`; false
    // on failure, when the event stays as it was (its old file, if any, is
    // kept) and the caller keeps the message and tries again later.
    virtual bool writeMessageSafely(MxEventNotifier* module, bool deleteOld, bool failIfNotDeleted);
    virtual std::string& getFileName() { return fileName_; }
    virtual std::string& getMailFrom() { return mailFrom_; }
    virtual int getRcptCount() { return static_cast<int>(rcptList_.size()); }
    // The body type of MAIL's BODY parameter (RFC 6152): "7BIT", "8BITMIME",
    // or empty when none was declared; set like the sender.
    void setBodyType(const std::string& type);
    const std::string& getBodyType() const { return bodyType_; }
    virtual StringList& getRcptList() { return rcptList_; }
    virtual StringList& getRcptOffsets() { return rcptOffsets_; }
    virtual int getFileHandle() { return fileHandle_.Get(); }
    virtual void deleteMessageFile();
    // Renames the file within its directory, never over an existing file;
    // false with errno set when the rename failed.
    virtual bool renameMessageFile(const std::string& newName, bool reopen);
    virtual bool setStreaming();
    virtual void setUseTempName() { useTempName_ = true; }
    virtual bool getUseTempName() { return useTempName_; }
    // Puts `lines` before every line of a streaming message whose reception
    // has not finished (header fields known only at its end).  Lines not yet
    // written take them in memory; once some are in the file, the file is
    // copied after them into a new temporary one in the kernel
    // (copy_file_range), never through memory.
    virtual void prependStreamingText(const StringList& lines);
    // Lines that the next file this event writes (a copy by moveEvent or
    // writeMessageFromEvent) puts before the text, once.
    void setTopLines(StringList lines) { topLines_ = std::move(lines); }
    // Writes the rest, makes the file durable, gives it its normal name and
    // makes that durable too (group commit with other finishing sessions);
    // only then does it return.  The descriptor is then given back: the
    // message waits for the queue, which opens the file again.
    virtual void finishStreaming();
    virtual bool checkReceivedLimit(const std::string& host, int maximum);
    virtual bool loadFromFile(const std::string& path);
    virtual std::string getHeaderText();
    virtual bool getHeaderList(StringList& out);

    // false (errno set) when the mark could not be written; the entry is
    // removed all the same when `remove`.
    bool markRcptDone(const std::string& rcpt, bool remove);
    void markRcptListDone(const StringList& rcpts);
    bool loadHeaders();
    time_t getFileTime();
    time_t getAgeSeconds();
    time_t getExpiryTime();

    // A message that waits (in a queue, on the retry list) gives its
    // descriptor back and opens its file again before it is used; reopening
    // an open file does nothing, a failure throws
    // MxException_CannotSetExistingMessageFile.
    void closeFileHandle() { fileHandle_.Reset(); }
    void reopenFileHandle() {
        if (!fileHandle_) reopenFile();
    }

    // The full path of the file ("" when the event stands for none).
    std::string getFilePath() const;
    const std::string& getDirectory() const { return directory_; }
    uint32_t getBodyOffset() const { return bodyOffset_; }
    uint32_t getFileSize() const { return fileSize_; }
    bool isStreaming() const { return streaming_; }
    bool isInternal() const { return internal_; }
    bool isWritable() const { return writable_; }
    const StringList& getPendingText() const { return pendingText_; }

    // A streaming message collects its lines until they hold more than this
    // many bytes, then writes them in one go; finishStreaming writes the
    // rest.  Class-wide; 1 writes every line at once.
    static void setFlushThreshold(uint32_t bytes);
    static uint32_t getFlushThreshold();
    // The process-wide group committer of finishStreaming.
    static tarvex::GroupCommitter& getCommitter();
    // The process-wide pool of finished incoming files that streaming
    // messages with a temporary name are written into before a new file.
    static tarvex::SpareFiles& getSpareFiles();

  protected:
    explicit MxEvent_Message(std::string name);

  private:
    struct NewFile {
        tarvex::UniqueFd fd;
        std::string name;
        std::string path;
    };
    struct Written {
        uint32_t headerLength;
        uint32_t total;
    };

    void checkNotStarted() const;
    void checkWritable() const;
    void checkInternal(const char* action) const;
    void checkNotStreaming(const char* action) const;
    void flush(bool force);
    NewFile createNewFile(const std::string& directory);
    // The file of a streaming message that takes a temporary name: a spare
    // (`reused_` set: cut to its length at the end), else an unnamed file
    // (O_TMPFILE, `unnamed_` set) where the file system has them; otherwise
    // as createNewFile.
    NewFile createStreamFile(const std::string& directory);
    // Writes the envelope and body of this event into `file` (the internal
    // form, or a copy of the body of `source`), makes it durable, and on
    // failure removes it and throws.
    Written writeFile(NewFile& file, int source, bool copyBody);
    // A new file of `target` written as by writeFile under a temporary name,
    // then given the next free normal name and made durable there.
    Written writeNewFile(const std::string& target, NewFile& file, int source, bool copyBody);
    void reopenFile();

    bool streaming_ = false;
    bool streamFileOpen_ = false;
    std::string mailFrom_;
    std::string bodyType_;
    StringList rcptList_;
    StringList rcptOffsets_;
    bool writable_ = true;
    bool internal_ = true;
    bool useTempName_ = false;
    StringList pendingText_;
    StringList headerLines_;
    tarvex::UniqueFd fileHandle_;
    uint32_t bodyOffset_ = kNoBodyOffset;
    uint32_t fileSize_ = 0;
    uint32_t pendingBytes_ = 0;
    std::string fileName_;
    std::string directory_;
    time_t fileTime_ = 0;
    // The envelope of a streaming message, written with its first lines.
    std::string streamHead_;
    StringList topLines_;
    // The streamed file exists and its reception has not finished.
    bool unfinishedFile_ = false;
    // The streamed file has no name yet (getFilePath is empty): closing its
    // descriptor frees it, and finishStreaming links it into its directory.
    bool unnamed_ = false;
    // The streamed file is a spare written over from its start.
    bool reused_ = false;
};
