// Install-root discovery through the dynamic loader.
#include "platform/InstallRoot.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarvex {
namespace {

std::string ReadProcSelfExe() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string CutAtLastSlash(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

std::string OwnImagePath() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&OwnImagePath), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return ReadProcSelfExe();
    // The main program's link map has an empty name, and its dli_fname is
    // only argv[0]; the kernel knows the real path.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return ReadProcSelfExe();
    char resolved[PATH_MAX];
    if (::realpath(map->l_name, resolved) == nullptr) return map->l_name;
    return resolved;
}

std::string ProgramPath() {
    return ReadProcSelfExe();
}

std::string InstallRoot() {
    std::string image = OwnImagePath();
    if (image.empty()) return {};
    std::string dir = CutAtLastSlash(image);
    if (dir.find('/') == std::string::npos) return dir;
    return CutAtLastSlash(dir);
}

}  // namespace tarvex
