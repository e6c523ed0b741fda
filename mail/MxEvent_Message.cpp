// The message event and its file operations.  Every file that an operation
// reports complete has been fdatasync'ed, and its directory fsync'ed after
// it got its name, before any older copy is deleted: a crash loses nothing
// that was reported complete (it may leave a duplicate).
#include "mail/MxEvent_Message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/MxEventNotifier.h"
#include "core/MxEventNotifierCore.h"
#include "core/TickCount.h"
#include "mail/MessageFileWriter.h"
#include "mail/MessageFiles.h"
#include "mail/MessageHeaders.h"
#include "mail/MxMessageExceptions.h"
#include "mail/PrimaryDomain.h"
#include "mail/SpareFiles.h"
#include "platform/AtomicFile.h"
#include "platform/GroupCommitter.h"

using tarvex::MessageFileWriter;
using tarvex::UniqueFd;

namespace {

// Keeps a mail message in memory or in a file and moves it between queue directories. A reception
// calls setStreaming, sets the envelope and adds lines; flush creates the file and appends
// batches, and finishStreaming makes it durable under its normal name. Other messages reach disk
// through writeMessageFromEvent or moveEvent, which use writeNewFile and writeFile. While
// internal_ is true the envelope can be set and lines added; once it is false the body is read
// from the file at bodyOffset_. loadFromFile brings a stored message back.
std::atomic<uint32_t> flushThreshold{65536};

// Reads up to `limit` bytes from `fd`, from its current position.
bool ReadUpTo(int fd, std::string& out, size_t limit, int& error) {
    // Room for the whole limit is made first and cut to what arrived: a file of 300 bytes read
    // with a limit of 1000 leaves 300. After an error the string keeps its full size and its
    // content means nothing.
    out.resize(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0) {
            // A signal interrupted the read before any byte came; it is simply repeated.
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

// To be called only after the writer has failed: the default case reports a write error for
// whatever is not a short write or a read failure.
[[noreturn]] void ThrowWriterFailure(const MessageFileWriter& writer, const MxNotifyEvent* event) {
    switch (writer.GetFailure()) {
        case MessageFileWriter::Failure::kShortWrite:
            throw MxException_ChecksumWritingMessageFile(event);
        case MessageFileWriter::Failure::kRead:
            throw MxException_CannotReadMessageFile(event, writer.GetSystemError());
        default:
            throw MxException_CannotWriteMessageFile(event, writer.GetSystemError());
    }
}

// Renames without replacing an existing file (the Windows move semantics
// the name stepping relies on).
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag is not supported. Others, above all EEXIST, go back
    // in errno, which callers use to step to the next name.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without RENAME_NOREPLACE: link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    // The new name counts even if the old one could not be removed; both then name the same file.
    return 0;
}

// Gives the unnamed file open on `fd` (O_TMPFILE) the name `to`, never
// over an existing file (EEXIST); 0 or -1 with errno set.
int LinkUnnamed(int fd, const std::string& to) {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return -1;
    // Without CAP_DAC_READ_SEARCH the descriptor is named through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

MxEvent_Message::MxEvent_Message() : MxEvent_Message("MxEvent_Message") {}

MxEvent_Message::MxEvent_Message(std::string name) : MxNotifyEvent(std::move(name)) {}

MxEvent_Message::~MxEvent_Message() {
    // A reception that never finished (the client went away in DATA, RSET,
    // a refusal at the end) leaves no file behind to fill the disk, and no
    // partial message for the next start to deliver.
    if (unfinishedFile_ && !unnamed_) ::unlink(getFilePath().c_str());
}

// One value serves the whole process and is read at each flush, so a change also reaches messages
// already being streamed.
void MxEvent_Message::setFlushThreshold(uint32_t bytes) {
    flushThreshold = bytes;
}
uint32_t MxEvent_Message::getFlushThreshold() {
    return flushThreshold;
}

bool MxEvent_Message::IsWellFormed(std::string& reason) const {
    if (mailFrom_.empty()) {
        reason = "Mail From missing.";
        return false;
    }
    if (rcptList_.empty()) {
        reason = "Must have at least one Rcpt To.";
        return false;
    }
    for (const std::string& rcpt : rcptList_) {
        if (rcpt.empty()) {
            reason = "Empty Rcpt To fields not allowed.";
            return false;
        }
    }
    if (!internal_) {
        // A waiting message may have given its descriptor back.
        if ((!fileHandle_ && fileName_.empty()) || bodyOffset_ == kNoBodyOffset) {
            reason = "Message Body file information not set.";
            return false;
        }
    } else if (pendingText_.empty()) {
        reason = "Message Body must contain at least one line.";
        return false;
    }
    return true;
}

// An empty directory tells writeMessageFromEvent that this kind of event is not stored; derived
// classes name their own.
const std::string& MxEvent_Message::getMessageDirectory() {
    static const std::string none;
    return none;
}

// An empty name means that none can be made, which createNewFile turns into an exception.
std::string MxEvent_Message::makeFileName() {
    return {};
}

// flush copies the envelope into the head of the file when it creates it, so a later change would
// not reach the file.
void MxEvent_Message::checkNotStarted() const {
    if (streaming_ && streamFileOpen_) throw MxException_MessageCannotChangeStreamingHeader(this);
}

void MxEvent_Message::checkWritable() const {
    if (!writable_) throw MxException_MessageEventNotWritable(this);
}

void MxEvent_Message::checkInternal(const char* action) const {
    if (!internal_) throw MxException_MessageCannotChangeExternalMessage(this, action);
}

void MxEvent_Message::checkNotStreaming(const char* action) const {
    if (streaming_) throw MxException_IllegalActionOnStreamingMessage(this, action);
}

void MxEvent_Message::setMailFrom(const std::string& sender) {
    checkNotStarted();
    checkWritable();
    checkInternal("Mail From");
    mailFrom_ = sender;
}

void MxEvent_Message::setBodyType(const std::string& type) {
    checkNotStarted();
    checkWritable();
    checkInternal("Mail From");
    bodyType_ = type;
}

// The offset is the position of the recipient's "To: " line in the file, or -1 for none. Both
// lists grow together and are matched by index.
void MxEvent_Message::addRcptTo(const std::string& rcpt, int offset) {
    checkNotStarted();
    checkWritable();
    rcptList_.push_back(rcpt);
    rcptOffsets_.push_back(std::to_string(offset));
}

void MxEvent_Message::addReceivedLine(const std::string& from, const std::string& fromAddress,
                                      const std::string& by, const std::string& protocol) {
    addText(tarvex::BuildReceivedLine(from, fromAddress, by, formatDate(), protocol));
}

// The value -1 stands for the present time.
std::string MxEvent_Message::formatDate(time_t when) {
    time_t now = ::time(nullptr);
    return tarvex::FormatHeaderDate(when == -1 ? now : when, now);
}

std::string MxEvent_Message::makeMessageId() {
    return tarvex::FormatMessageId(tarvex::GetTickCount(), ::time(nullptr), tarvex::PrimaryDomainName());
}

// Sender and recipients have to follow before the first addText, because that call creates the
// file and fixes the envelope.
bool MxEvent_Message::setStreaming() {
    streamFileOpen_ = false;
    streaming_ = writable_ = internal_ = true;
    return true;
}

void MxEvent_Message::addText(const std::string& line) {
    checkWritable();
    checkInternal("Add Text");
    // The line's CRLF is counted too: 10 characters count as 12 bytes.
    pendingBytes_ += static_cast<uint32_t>(line.size() + 2);
    pendingText_.push_back(line);
    // Outside streaming this does nothing, and the lines stay in memory until writeFile puts them
    // out.
    flush(false);
}

std::string MxEvent_Message::getFilePath() const {
    if (unnamed_ || (directory_.empty() && fileName_.empty())) return {};
    return directory_ + "/" + fileName_;
}

MxEvent_Message::NewFile MxEvent_Message::createNewFile(const std::string& directory) {
    // The file is made nameless (O_TMPFILE) and then named (linkat): the
    // search for a free inode, long on a file system with many recently
    // deleted ones, runs without the directory's lock, which the naming
    // holds only briefly, so the other creators, renames and removals in
    // the directory do not spin on it.  The sessions of this process make
    // their files one at a time, the others waiting asleep.  Where the file
    // system or /proc cannot do that, the file is made with its name.
    static std::mutex creating;
    std::lock_guard turn(creating);
    UniqueFd nameless(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!nameless && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw MxException_CannotCreateNewMessageFile(this, errno);
    for (std::string name = makeFileName(); !name.empty(); name = makeFileName()) {
        std::string path = directory + "/" + name;
        if (nameless) {
            if (LinkUnnamed(nameless.Get(), path) == 0) {
                // Opened again by its name, so that the descriptor names the
                // file (/proc, lsof), not a deleted one.
                UniqueFd named(::open(path.c_str(), O_RDWR | O_CLOEXEC));
                return NewFile{named ? std::move(named) : std::move(nameless), std::move(name),
                               std::move(path)};
            }
            if (errno == EEXIST) continue;  // the counters start at 1 in every run
            if (errno != ENOENT && errno != EXDEV && errno != EPERM)
                throw MxException_CannotCreateNewMessageFile(this, errno);
            nameless.Reset();  // cannot be named here: made with its name from here on
        }
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) return NewFile{std::move(fd), std::move(name), std::move(path)};
        // The counters start at 1 in every run: step over names still in use.
        if (errno != EEXIST) throw MxException_CannotCreateNewMessageFile(this, errno);
    }
    throw MxException_CannotGenerateNewMessageName(this);
}

MxEvent_Message::NewFile MxEvent_Message::createStreamFile(const std::string& directory) {
    reused_ = false;
    if (useTempName_) {
        std::string name;
        if (UniqueFd spare = getSpareFiles().Take(directory, name)) {
            unnamed_ = false;
            reused_ = true;
            std::string path = directory + "/" + name;
            return NewFile{std::move(spare), std::move(name), std::move(path)};
        }
        // No name, so no directory entry to make and remove again: the file
        // is named once, when it is complete (finishStreaming).
        UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd) {
            unnamed_ = true;
            return NewFile{std::move(fd), {}, {}};
        }
        // A file system without unnamed files takes a temporary name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw MxException_CannotCreateNewMessageFile(this, errno);
    }
    unnamed_ = false;
    return createNewFile(directory);
}

MxEvent_Message::Written MxEvent_Message::writeFile(NewFile& file, int source, bool copyBody) {
    MessageFileWriter writer(file.fd.Get());
    writer.PutLine("From: " + mailFrom_);
    if (!bodyType_.empty()) writer.PutLine("Body: " + bodyType_);
    StringList offsets;
    for (const std::string& rcpt : rcptList_) {
        if (copyBody) offsets.push_back(std::to_string(writer.Total()));
        writer.PutLine("To: " + rcpt);
    }
    writer.Put("\r\n");
    Written written{static_cast<uint32_t>(writer.Total()), 0};
    for (const std::string& line : topLines_) writer.PutLine(line);
    int positionError = 0;
    if (copyBody) {
        if (::lseek(source, bodyOffset_, SEEK_SET) < 0)
            positionError = errno;
        else
            writer.CopyFrom(source);
    } else {
        for (const std::string& line : pendingText_) writer.PutLine(line);
        writer.Put("\r\n");
    }
    writer.Flush();
    int syncError = 0;
    if (positionError == 0 && !writer.Failed() && ::fdatasync(file.fd.Get()) != 0) syncError = errno;
    if (positionError != 0 || writer.Failed() || syncError != 0) {
        file.fd.Reset();
        ::unlink(file.path.c_str());
        if (positionError != 0) throw MxException_CannotPositionReadPointer(this, positionError);
        if (syncError != 0) throw MxException_CannotWriteMessageFile(this, syncError);
        ThrowWriterFailure(writer, this);
    }
    if (copyBody) rcptOffsets_ = std::move(offsets);
    topLines_.clear();
    written.total = static_cast<uint32_t>(writer.Total());
    return written;
}

// Returns with the file durable under its final name, or throws with nothing left in the target
// directory. Callers rely on this when they delete the old copy afterwards.
MxEvent_Message::Written MxEvent_Message::writeNewFile(const std::string& target, NewFile& file, int source,
                                                       bool copyBody) {
    // The file is written under a temporary name and takes its normal name
    // only once it is durable: a crash in the middle leaves a temporary file
    // (removed at the next start), never a message cut short.
    const bool keepTemporaryName = useTempName_;
    useTempName_ = true;
    try {
        file = createNewFile(target);
    } catch (...) {
        // The caller's choice of name is restored on both ways out, as makeFileName depends on it.
        useTempName_ = keepTemporaryName;
        throw;
    }
    useTempName_ = keepTemporaryName;
    Written written = writeFile(file, source, copyBody);
    auto discard = [&file] {
        file.fd.Reset();
        ::unlink(file.path.c_str());
    };
    // When the temporary name is to be kept, the loop starts with the file's own name and ends at
    // once. Otherwise it draws normal names until the rename finds a free one.
    for (std::string name = keepTemporaryName ? file.name : makeFileName(); name != file.name;
         name = makeFileName()) {
        if (name.empty()) {
            discard();
            throw MxException_CannotGenerateNewMessageName(this);
        }
        std::string path = target + "/" + name;
        if (RenameNoReplace(file.path, path) == 0) {
            file.name = std::move(name);
            file.path = std::move(path);
            break;
        }
        // Names still in use from an earlier run are stepped over.
        if (errno != EEXIST) {
            // Saved before discard, whose calls may change errno.
            int error = errno;
            discard();
            throw MxException_CannotCreateNewMessageFile(this, error);
        }
    }
    // Without this sync the rename could be lost in a crash, though the data itself is on disk.
    if (int e = tarvex::AtomicFile::SyncDirectory(target); e != 0) {
        discard();
        throw MxException_CannotWriteMessageFile(this, e);
    }
    return written;
}

void MxEvent_Message::flush(bool force) {
    if (!streaming_) return;
    if (!streamFileOpen_) {
        // The file and its name exist from the first line on; the envelope
        // bytes go out together with the first batch of lines.
        const std::string& directory = getMessageDirectory();
        NewFile file = createStreamFile(directory);
        streamHead_ = "From: " + mailFrom_ + "\r\n";
        if (!bodyType_.empty()) streamHead_ += "Body: " + bodyType_ + "\r\n";
        // Each recipient's line is where its done mark goes.
        rcptOffsets_.clear();
        for (const std::string& rcpt : rcptList_) {
            rcptOffsets_.push_back(std::to_string(streamHead_.size()));
            streamHead_ += "To: " + rcpt + "\r\n";
        }
        streamHead_ += "\r\n";
        fileHandle_ = std::move(file.fd);
        bodyOffset_ = static_cast<uint32_t>(streamHead_.size());
        fileSize_ = 0;
        fileName_ = std::move(file.name);
        directory_ = directory;
        streamFileOpen_ = true;
        unfinishedFile_ = true;
    }
    if (!force && pendingBytes_ <= flushThreshold.load()) return;
    // The lines leave the list as they are handed to the writer; after a
    // failed write the lines of that batch are lost, as a failed line is.
    StringList lines;
    lines.swap(pendingText_);
    MessageFileWriter writer(fileHandle_.Get(), streamHead_.size() + pendingBytes_);
    pendingBytes_ = 0;
    writer.Put(streamHead_);
    streamHead_.clear();
    for (const std::string& line : lines) writer.PutLine(line);
    if (!writer.Flush()) ThrowWriterFailure(writer, this);
    fileSize_ += static_cast<uint32_t>(writer.Total());
}

void MxEvent_Message::prependStreamingText(const StringList& lines) {
    if (!streaming_ || lines.empty()) return;
    uint32_t bytes = 0;
    for (const std::string& line : lines) bytes += static_cast<uint32_t>(line.size() + 2);
    if (!streamFileOpen_ || fileSize_ == 0) {
        pendingText_.insert(pendingText_.begin(), lines.begin(), lines.end());
        pendingBytes_ += bytes;
        if (!streamFileOpen_) flush(false);
        return;
    }
    flush(true);
    const std::string oldPath = getFilePath();
    NewFile file = createStreamFile(directory_);
    auto discard = [&file] {
        file.fd.Reset();
        if (!file.path.empty()) ::unlink(file.path.c_str());
    };
    // The envelope and the text are copied as they stand, the lines go
    // between them.
    auto copy = [this, &file, &discard](loff_t from, loff_t end) {
        while (from < end) {
            const ssize_t n = ::copy_file_range(fileHandle_.Get(), &from, file.fd.Get(), nullptr,
                                                static_cast<size_t>(end - from), 0);
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                discard();
                throw MxException_CannotWriteMessageFile(this, error);
            }
        }
    };
    const loff_t end = fileSize_;
    copy(0, bodyOffset_);
    MessageFileWriter writer(file.fd.Get());
    for (const std::string& line : lines) writer.PutLine(line);
    if (!writer.Flush()) {
        discard();
        ThrowWriterFailure(writer, this);
    }
    copy(bodyOffset_, end);
    fileHandle_ = std::move(file.fd);
    fileName_ = std::move(file.name);
    if (!oldPath.empty()) ::unlink(oldPath.c_str());
    fileSize_ = static_cast<uint32_t>(end) + bytes;
}

// One committer for the whole process, or sessions ending together could not share a flush.
tarvex::GroupCommitter& MxEvent_Message::getCommitter() {
    static tarvex::GroupCommitter committer;
    return committer;
}

tarvex::SpareFiles& MxEvent_Message::getSpareFiles() {
    static tarvex::SpareFiles spares;
    return spares;
}

void MxEvent_Message::finishStreaming() {
    if (!streaming_) return;
    flush(true);
    // A spare keeps the bytes of its last message beyond this one's end.
    if (reused_ && ::ftruncate(fileHandle_.Get(), fileSize_) != 0)
        throw MxException_CannotWriteMessageFile(this, errno);
    // Several sessions that finish at the same moment share one flush; the
    // call returns once this file and its final name are on disk, so what
    // is answered 250 survives a crash.
    bool noName = false;
    std::function<int()> publish;
    if (useTempName_) {
        useTempName_ = false;
        publish = [this, &noName] {
            for (std::string name = makeFileName();; name = makeFileName()) {
                if (name.empty()) {
                    noName = true;
                    return ENOENT;
                }
                const std::string path = directory_ + "/" + name;
                if ((unnamed_ ? LinkUnnamed(fileHandle_.Get(), path)
                              : RenameNoReplace(getFilePath(), path)) == 0) {
                    unnamed_ = false;
                    fileName_ = std::move(name);
                    return 0;
                }
                if (errno != EEXIST) return errno;
            }
        };
    }
    using Step = tarvex::GroupCommitter::Outcome::Step;
    const tarvex::GroupCommitter::Outcome outcome =
        getCommitter().Commit(fileHandle_.Get(), directory_, publish);
    if (outcome.failed == Step::kPublish) {
        if (noName) throw MxException_CannotGenerateNewMessageName(this);
        throw MxException_TempInputFileNotRenamed(this, outcome.error);
    }
    if (!outcome.Ok()) throw MxException_CannotWriteMessageFile(this, outcome.error);
    unfinishedFile_ = false;
    streaming_ = writable_ = internal_ = false;
    // The message now waits for the queue, which opens it again when it
    // works on it: a waiting message holds no descriptor.
    fileHandle_.Reset();
}

// Returns false with errno left by the rename, which the retry manager reads to choose another
// name. Without reopen the descriptor is closed even if the rename fails; the header getters open
// it again when needed.
bool MxEvent_Message::renameMessageFile(const std::string& newName, bool reopen) {
    if (!reopen) fileHandle_.Reset();
    // An open descriptor follows the file through the rename, so with
    // `reopen` the handle is simply kept.
    if (RenameNoReplace(getFilePath(), directory_ + "/" + newName) != 0) return false;
    fileName_ = newName;
    if (reopen && !fileHandle_) reopenFile();
    return true;
}

void MxEvent_Message::reopenFile() {
    fileHandle_.Reset(::open(getFilePath().c_str(), O_RDWR | O_CLOEXEC));
    if (!fileHandle_) throw MxException_CannotSetExistingMessageFile(this, errno);
}

void MxEvent_Message::deleteMessageFile() {
    // Closed before the unlink, as an open descriptor would keep the disk space in use.
    fileHandle_.Reset();
    unfinishedFile_ = false;
    // No name means no file, which is no error; a file already gone is accepted below as well.
    if (fileName_.empty()) return;
    if (::unlink(getFilePath().c_str()) != 0 && errno != ENOENT)
        throw MxException_CannotRemoveOldMessage(this, errno);
}

// Moves the read position to the start of the body and returns that position. It needs an open
// descriptor and a message whose body is in a file.
unsigned MxEvent_Message::resetFilePointer() {
    checkNotStreaming("resetFilePointer");
    if (internal_) throw MxException_CannotResetInternalFile(this);
    off_t position = ::lseek(fileHandle_.Get(), bodyOffset_, SEEK_SET);
    if (position < 0) throw MxException_CannotPositionReadPointer(this, errno);
    return static_cast<unsigned>(position);
}

bool MxEvent_Message::writeMessageFromEvent(bool deleteOld, bool failIfNotDeleted) {
    checkNotStreaming("writeMessageFromEvent");
    const std::string target = getMessageDirectory();
    if (target.empty()) return true;
    // Nothing to do when the message is already in its directory, so a repeated call writes no
    // second copy.
    if (directory_ == target && !fileName_.empty()) return true;
    std::string oldPath = getFilePath();
    NewFile file;
    // An internal message is written from its pending lines, any other by copying the body from
    // its present file.
    Written written = writeNewFile(target, file, fileHandle_.Get(), !internal_);
    bodyOffset_ = written.headerLength;
    internal_ = false;
    fileHandle_ = std::move(file.fd);
    fileSize_ = written.total;
    fileName_ = std::move(file.name);
    directory_ = target;
    // By now the event stands for the new file. If this throws, the message is still whole and
    // only the old copy is left over.
    if (deleteOld && !oldPath.empty() && ::unlink(oldPath.c_str()) != 0 && failIfNotDeleted)
        throw MxException_CannotRemoveOldMessage(this, errno);
    return true;
}

bool MxEvent_Message::writeMessageSafely(MxEventNotifier* module, bool deleteOld, bool failIfNotDeleted) {
    auto logError = [module](const std::string& text) {
        if (module) {
            module->LogError(0, text);
        } else if (MxEventNotifierCore* core = MxEventNotifierCore::GetInstance()) {
            core->LogError(0, text);
        }
    };
    try {
        writeMessageFromEvent(deleteOld, failIfNotDeleted);
        return true;
    } catch (const MxExceptions& e) {
        logError("System error: " + e.GetReportText());
    } catch (...) {
        logError("Unhandled exception writing a message file.");
    }
    return false;
}

void MxEvent_Message::moveEvent(MxEvent_Message& source, bool takeOver, bool keepSource) {
    checkNotStreaming("moveEvent");
    const std::string target = getMessageDirectory();
    mailFrom_ = source.mailFrom_;
    bodyType_ = source.bodyType_;
    NewFile file;
    Written written{};
    if (takeOver) {
        for (std::string& rcpt : source.rcptList_) rcptList_.push_back(std::move(rcpt));
        source.rcptList_.clear();
        source.rcptOffsets_.clear();
        writable_ = source.writable_;
        internal_ = source.internal_;
    } else if (!rcptList_.empty()) {
        bodyOffset_ = source.bodyOffset_;
        std::string sourcePath = source.getFilePath();
        written = writeNewFile(target, file, source.fileHandle_.Get(), true);
        // The copy is durable: only now may the source go.
        if (!keepSource) {
            source.fileHandle_.Reset();
            if (!sourcePath.empty() && ::unlink(sourcePath.c_str()) != 0)
                throw MxException_CannotRemoveOldMessage(this, errno);
        }
        internal_ = false;
        writable_ = false;
    } else {
        throw MxException_CannotMoveMessageWithNoRcpts(this);
    }
    for (std::string& line : source.pendingText_) pendingText_.push_back(std::move(line));
    source.pendingText_.clear();
    source.pendingBytes_ = 0;

    if (takeOver) {
        // Taking over while keeping the source: both events stand for the
        // file, each with a descriptor of its own.
        if (keepSource && source.fileHandle_)
            fileHandle_.Reset(::fcntl(source.fileHandle_.Get(), F_DUPFD_CLOEXEC, 0));
        else
            fileHandle_ = std::move(source.fileHandle_);
        bodyOffset_ = source.bodyOffset_;
        fileSize_ = source.fileSize_;
        fileName_ = source.fileName_;
        directory_ = source.directory_;
    } else {
        fileHandle_ = std::move(file.fd);
        bodyOffset_ = written.headerLength;
        fileSize_ = written.total;
        fileName_ = std::move(file.name);
        directory_ = target;
    }
    if (!keepSource) {
        source.mailFrom_.clear();
        source.bodyType_.clear();
        source.rcptList_.clear();
        source.rcptOffsets_.clear();
        source.fileHandle_.Release();
        source.internal_ = source.writable_ = false;
        source.bodyOffset_ = kNoBodyOffset;
        source.fileSize_ = 0;
        source.fileName_.clear();
        source.directory_.clear();
    }
}

bool MxEvent_Message::loadFromFile(const std::string& path) {
    internal_ = true;
    fileHandle_.Reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fileHandle_) throw MxException_CannotSetExistingMessageFile(this, errno);
    std::string text;
    int error = 0;
    if (!ReadUpTo(fileHandle_.Get(), text, kEnvelopeLimit, error))
        throw MxException_CannotReadMessageFile(this, error);
    tarvex::MessageEnvelope envelope;
    const bool parsed = tarvex::ParseEnvelope(text, envelope);
    if (envelope.bodyOffset == 0) return false;
    bodyOffset_ = static_cast<uint32_t>(envelope.bodyOffset);
    if (!envelope.hasSender) return false;
    setMailFrom(envelope.sender.empty() ? "root" : envelope.sender);
    setBodyType(envelope.bodyType);
    // Done recipients ("to: ") are not loaded.
    for (const auto& rcpt : envelope.rcpts)
        if (!rcpt.done) addRcptTo(rcpt.address, static_cast<int>(rcpt.offset));
    if (!parsed) return false;
    internal_ = false;
    std::string reason;
    bool wellFormed = IsWellFormed(reason);
    size_t slash = path.rfind('/');
    fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    directory_ = slash == std::string::npos ? std::string() : path.substr(0, slash);
    return wellFormed;
}

bool MxEvent_Message::markRcptDone(const std::string& rcpt, bool remove) {
    for (size_t i = 0; i < rcptList_.size(); ++i) {
        if (rcptList_[i] != rcpt) continue;
        long long offset = i < rcptOffsets_.size() ? std::strtoll(rcptOffsets_[i].c_str(), nullptr, 10) : -1;
        // The one byte 'T' of "To: " becomes 't'; -1 names no position.
        bool written = true;
        if (offset >= 0 && fileHandle_) {
            ssize_t n;
            do {
                n = ::pwrite(fileHandle_.Get(), "t", 1, offset);
            } while (n < 0 && errno == EINTR);
            if (n == 0) errno = EIO;
            written = n == 1;
        }
        if (remove) {
            rcptList_.erase(rcptList_.begin() + static_cast<long>(i));
            if (i < rcptOffsets_.size()) rcptOffsets_.erase(rcptOffsets_.begin() + static_cast<long>(i));
        }
        return written;
    }
    return true;
}

// The entries stay in the list; only the file is marked.
void MxEvent_Message::markRcptListDone(const StringList& rcpts) {
    for (const std::string& rcpt : rcpts) markRcptDone(rcpt, false);
}

bool MxEvent_Message::loadHeaders() {
    if (internal_ || !headerLines_.empty()) return true;
    struct stat info {};
    size_t limit = kEnvelopeLimit;
    resetFilePointer();
    if (::fstat(fileHandle_.Get(), &info) == 0) {
        fileSize_ = static_cast<uint32_t>(info.st_size);
        // What the file holds is read in one go, without a read to its end.
        if (info.st_size > static_cast<off_t>(bodyOffset_))
            limit = std::min<size_t>(limit, static_cast<size_t>(info.st_size) - bodyOffset_);
    }
    std::string block;
    int error = 0;
    if (!ReadUpTo(fileHandle_.Get(), block, limit, error))
        throw MxException_CannotReadMessageFile(this, error);
    block.resize(tarvex::HeaderBlockLength(block));
    for (std::string& field : tarvex::SplitHeaderFields(block)) headerLines_.push_back(std::move(field));
    return true;
}

std::string MxEvent_Message::getHeaderText() {
    // A parked message has its descriptor closed, and the rename for a delay notice closes it too,
    // so a report may have to open the file again.
    if (!internal_ && !fileHandle_) reopenFile();
    loadHeaders();
    std::string text;
    for (size_t i = 0; i < headerLines_.size(); ++i) {
        // The break goes between fields only, so the text ends without one.
        if (i > 0) text += "\r\n";
        text += headerLines_[i];
    }
    return text;
}

bool MxEvent_Message::getHeaderList(StringList& out) {
    if (!internal_ && !fileHandle_) reopenFile();
    loadHeaders();
    out = headerLines_;
    return true;
}

// The limit itself still passes: with a maximum of 5, five matching fields give true and six give
// false. The file is not reopened here, so the descriptor must be open unless the headers are
// already loaded.
bool MxEvent_Message::checkReceivedLimit(const std::string& host, int maximum) {
    if (internal_) return true;
    loadHeaders();
    int count = 0;
    for (const std::string& field : headerLines_)
        if (tarvex::IsOwnTraceField(field, host)) ++count;
    return count <= maximum;
}

time_t MxEvent_Message::getFileTime() {
    // Kept after the first success, so marking a recipient, which changes the file's time, does
    // not make the message younger in this run. Zero means not yet known, and a failed stat is
    // tried again at the next call.
    if (fileTime_ == 0) {
        struct stat info {};
        if (::stat(getFilePath().c_str(), &info) == 0) fileTime_ = info.st_mtime;
    }
    return fileTime_;
}

time_t MxEvent_Message::getAgeSeconds() {
    return ::time(nullptr) - getFileTime();
}

// Counted from the file's time, not from the first failed delivery.
time_t MxEvent_Message::getExpiryTime() {
    return getFileTime() + kExpirySeconds;
}
