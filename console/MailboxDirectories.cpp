// Mailbox directories of the domains: create with missing levels, move by
// rename(2), remove a tree without following symbolic links.  Error texts are
// the console's, each followed by the system's text for errno.
#include "console/MailboxDirectories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/PathComponent.h"
#include "util/KvDirectory.h"

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// Builds the path of a domain's directory under the root, and creates, renames or deletes the
// directory behind a path. DomainDirectory makes the paths; Create, MoveDirectory and
// RemoveDirectoryTree take a full path, pass it through ValidateDirectory and then work with the
// form held in the KvDirectory. They share no state, return false with a text in `error` on
// failure and leave `error` untouched on success. Deletion goes depth first, and what is already
// gone stays gone when it stops half way.
std::string SystemMessage(int error) {
    return std::strerror(error);
}

// The path rules of the utility library: absolute, ending with '/', no
// "." or ".." left, no illegal characters.  A failure is `prefix` and why.
bool ValidateDirectory(const std::string& path, KvDirectory& directory, std::string_view prefix,
                       std::string& error) {
    if (directory.SetDirectory(path)) return true;
    error = std::string(prefix) + directory.GetLastErrorText();
    return false;
}

// stat follows links, so a link to a directory counts as one, while a dangling link or a failed
// look counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Removes what `directory` holds; the first failure stops and is reported.
bool RemoveContents(const fs::path& directory, std::string& error) {
    std::error_code code;
    fs::directory_iterator it(directory, code);
    if (code) {
        error = "Error removing directory contents: " + SystemMessage(code.value());
        return false;
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
    // test of `code` below tells that from a finished listing.
    for (const fs::directory_iterator end; it != end; it.increment(code)) {
        const fs::path entry = it->path();
        // symlink_status looks at the link itself, so a link to a directory is unlinked and not
        // descended into.
        fs::file_status status = it->symlink_status(code);
        if (code) break;
        if (fs::is_directory(status)) {
            // The subdirectory has to be emptied first, as rmdir refuses one that still has
            // entries.
            if (!RemoveContents(entry, error)) return false;
            if (::rmdir(entry.c_str()) != 0) {
                error = "Cannot delete subdirectory: " + SystemMessage(errno);
                return false;
            }
        } else if (::unlink(entry.c_str()) != 0) {
            error = "Cannot delete file: " + SystemMessage(errno);
            return false;
        }
    }
    if (code) {
        error = "Error removing directory contents: " + SystemMessage(code.value());
        return false;
    }
    return true;
}

}  // namespace

MailboxDirectories::MailboxDirectories(std::string root) : root_(std::move(root)) {
    // An empty root becomes "/" and "/srv/mail" becomes "/srv/mail/". The test for empty comes
    // first because back() needs a character.
    if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

std::string MailboxDirectories::DomainDirectory(std::string_view domain) const {
    // Tested before joining, since a name such as "../x" would lead out of the root. Callers must
    // take an empty result as a refusal.
    if (!IsPlainPathComponent(domain)) return {};
    KvDirectory directory;
    if (!directory.SetDirectory(root_ + std::string(domain) + "/")) return {};
    return directory.GetDirectory();
}

bool MailboxDirectories::Exists(const std::string& directory) {
    return IsDirectory(directory);
}

bool MailboxDirectories::Create(const std::string& directory, std::string& error) {
    KvDirectory checked;
    if (!ValidateDirectory(directory, checked, "", error)) return false;
    int systemError = 0;
    if (checked.Create(true, systemError)) return true;
    error = SystemMessage(systemError);
    return false;
}

bool MailboxDirectories::MoveDirectory(const std::string& source, const std::string& destination,
                                       std::string& error) {
    KvDirectory from, to;
    if (!ValidateDirectory(source, from, "Error validating path for source directory: ", error) ||
        !ValidateDirectory(destination, to, "Error validating path for destination directory: ", error)) {
        return false;
    }
    if (!IsDirectory(from.GetDirectory())) {
        error = "Source directory does not exist.";
        return false;
    }
    // rename(2) works within one file system only and fails when the destination is a directory
    // with entries; an empty directory there is replaced.
    if (::rename(from.GetDirectoryWithoutTrailingBackslash().c_str(),
                 to.GetDirectoryWithoutTrailingBackslash().c_str()) != 0) {
        error = SystemMessage(errno);
        return false;
    }
    return true;
}

bool MailboxDirectories::RemoveDirectoryTree(const std::string& directory, std::string& error) {
    KvDirectory checked;
    if (!ValidateDirectory(directory, checked, "Error validating path for directory: ", error)) return false;
    if (!IsDirectory(checked.GetDirectory())) {
        error = "Directory does not exist.";
        return false;
    }
    // A directory that is a symbolic link (mail kept on another disk) loses
    // the link only; what it points to stays.
    struct stat info {};
    // Without the trailing '/', because with it lstat would look through a link at its target and
    // the test below would miss the link.
    const std::string path = checked.GetDirectoryWithoutTrailingBackslash();
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) {
            error = "Cannot delete directory: " + SystemMessage(errno);
            return false;
        }
        return true;
    }
    std::string message;
    if (!RemoveContents(path, message)) {
        // The texts nest, for example "Cannot delete directory contents: Cannot delete file: " and
        // then the system's reason.
        error = "Cannot delete directory contents: " + message;
        return false;
    }
    if (::rmdir(path.c_str()) != 0) {
        error = "Cannot delete directory: " + SystemMessage(errno);
        return false;
    }
    return true;
}

}  // namespace tarvex
