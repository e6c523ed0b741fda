// The domains' mailbox directories under the mailbox root, which the console
// creates, moves and removes together with the domains; the server's mail
// store appends to <root>/<domain>/<account>/INBOX beneath them.
// Domain names come from the store's own checks; this class refuses any
// name that is not one plain path component, so nothing outside the root is
// ever touched.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

class MailboxDirectories {
  public:
    // `root`: an absolute directory; a trailing '/' is added.
    explicit MailboxDirectories(std::string root);

    const std::string& Root() const { return root_; }

    // "<root><domain>/"; empty when `domain` is empty, ".", ".." or holds a
    // '/' or a zero byte.
    std::string DomainDirectory(std::string_view domain) const;

    static bool Exists(const std::string& directory);
    // Creates the directory with every missing level (mode 0755).
    static bool Create(const std::string& directory, std::string& error);
    // Renames `source` to `destination`; the source must exist.
    static bool MoveDirectory(const std::string& source, const std::string& destination, std::string& error);
    // Removes the directory with everything in it.  Symbolic links are
    // removed, never followed: a directory that is itself a link loses the
    // link only.
    static bool RemoveDirectoryTree(const std::string& directory, std::string& error);

  private:
    std::string root_;
};

}  // namespace tarvex
