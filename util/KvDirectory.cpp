// Directory-path normalisation and creation; see KvDirectory.h.
#include "util/KvDirectory.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/Directories.h"

namespace {

// Turns path text into an absolute path in one normal form, and stores and creates such
// directories. NormalisePath builds a start path from the base, splits the text into components,
// applies them to the path in order and lets CheckResult judge the whole. GoUp and the appending
// of names rely on the path so far being empty or ending with '/'. SetDirectory keeps only a path
// that passed all checks, and Create works on that stored path.
struct Component {
    std::string text;
    bool followed = false;  // a '/' came after it
};

// Splits the text into components; false (with `error`) when a quoted
// component holds a '/', which could not be told from a separator later.
bool SplitComponents(std::string_view text, std::vector<Component>& components, std::string& error) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Component component;
        // A quote counts only at the start of a component. Text after the closing quote joins the
        // same component, so "a"b/ gives ab, and an unclosed quote runs to the end of the text.
        if (text[pos] == '"') {
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                // The escaped byte is taken without ending the quote, but it still meets the '/'
                // test below and the illegal characters in CheckResult.
                if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
                if (text[pos] == '/') {
                    error = "Directory contains illegal character '/'.";
                    return false;
                }
                component.text.push_back(text[pos]);
            }
            if (pos < text.size()) ++pos;  // the closing quote
        }
        while (pos < text.size() && text[pos] != '/') component.text.push_back(text[pos++]);
        // This is what tells "a/" from "a", as both give one component. "/a/" gives an empty one
        // and "a", both followed.
        component.followed = pos < text.size();
        if (component.followed) ++pos;
        components.push_back(std::move(component));
    }
    return true;
}

// Drops the last component of a path that ends with '/'.
bool GoUp(std::string& path, std::string& error) {
    // One byte is the root "/", none means that nothing has been built yet.
    if (path.size() <= 1) {
        error = "Cannot go up past root directory.";
        return false;
    }
    // "/a/b/" becomes "/a/b", then is cut after the last '/' to "/a/". A lone "a/" leaves the
    // empty path.
    path.pop_back();
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return true;
}

bool CheckResult(const std::string& path, bool directory, std::string& error) {
    // The empty test comes first because front() and back() need a byte.
    if (path.empty() || path.front() != '/') {
        error = "No root directory specified.";
        return false;
    }
    if (directory && path.back() != '/') {
        error = "No trailing / at end of directory.";
        return false;
    }
    if (!directory && path.back() == '/') {
        error = "Trailing / at end of path.";
        return false;
    }
    // Looks at the finished path, so characters brought in by quotes or by the base are caught as
    // well.
    for (char c : path) {
        if (std::string_view("\\<>:\"|").find(c) != std::string_view::npos) {
            error = fmt::format("Directory contains illegal character '{}'.", c);
            return false;
        }
        // Without the cast, bytes above 127 are negative where char is signed and would be refused
        // as control characters.
        if (static_cast<unsigned char>(c) < 32) {
            error = "Directory contains illegal lower non-printable character.";
            return false;
        }
    }
    return true;
}

}  // namespace

bool KvDirectory::NormalisePath(std::string_view text, std::string& result, std::string& error,
                                std::string_view base, bool directory, bool noBase) {
    std::string path;
    // The base is normalised by a call with an empty base, so a relative one starts from the
    // current directory and the recursion stops there.
    if (!noBase) {
        if (base.empty()) {
            int systemError = 0;
            path = KvString::CurrentDirectory(systemError);
            if (systemError != 0) {
                error = fmt::format("Error trying to get current directory: {}", systemError);
                return false;
            }
        } else if (!NormalisePath(base, path, error, {}, true, false)) {
            return false;
        }
    }

    std::vector<Component> components;
    if (!SplitComponents(text, components, error)) return false;
    // Empty text has no components and leaves the base as the result, which passes as a directory
    // and fails as a file for its trailing '/'.
    if (!components.empty()) {
        const bool followed = components.back().followed;
        if (directory && !followed) {
            error = "Directory must end with directory terminator.";
            return false;
        }
        if (!directory && followed) {
            error = "Cannot end path with directory terminator.";
            return false;
        }
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i].text;
        // "." and ".." keep their meaning in the last (file) component too,
        // so that no result ever walks out of where it appears to be.
        if (name == "..") {
            if (!GoUp(path, error)) return false;
        } else if (name == ".") {
            // skipped
        } else if (!components[i].followed) {
            path += name;
        } else if (name.empty()) {
            // An empty component is the root only in first place, where it discards the base:
            // "/etc/" ignores it, while "a//b/" is refused.
            if (i != 0) {
                error = "Directory contains non-leading '//'.";
                return false;
            }
            path = "/";
        } else {
            path += name;
            path += '/';
        }
    }
    if (!CheckResult(path, directory, error)) return false;
    result = std::move(path);
    return true;
}

bool KvDirectory::SetDirectory(std::string_view directory) {
    std::string path;
    // With noBase a relative text gets no leading '/' and fails as having no root.
    if (!NormalisePath(directory, path, errorText_, {}, true, true)) return false;
    directory_ = std::move(path);
    errorText_.clear();
    return true;
}

bool KvDirectory::SetDirectoryRelative(std::string_view directory, std::string& error) {
    std::string path;
    // The second step parses the normalised path again and stores it. Both steps put their failure
    // text in errorText_, which is then copied out.
    if (!NormalisePath(directory, path, errorText_, KvString::ProgramDirectory(), true, false) ||
        !SetDirectory(path)) {
        error = errorText_;
        return false;
    }
    return true;
}

KvString KvDirectory::GetDirectoryWithoutTrailingBackslash() const {
    // Keeps the root as "/" and stops the length from wrapping below zero on an empty path.
    if (directory_.size() <= 1) return directory_;
    return KvString(directory_.substr(0, directory_.size() - 1));
}

bool KvDirectory::Create(bool create, int& systemError) const {
    if (directory_.empty()) {
        systemError = ENOENT;
        return false;
    }
    // Only a missing directory with create set goes on to be made; other errors, such as a denied
    // permission, are returned as they are.
    if (tarvex::IsDirectory(directory_, systemError) || systemError != ENOENT || !create)
        return systemError == 0;
    // Every level made is synced into its parent: the directories made
    // here hold mail, which must not vanish with them in a power loss.
    systemError = tarvex::MakeDirectories(GetDirectoryWithoutTrailingBackslash(), 0755);
    return systemError == 0;
}
