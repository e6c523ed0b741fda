// Where this build or installation lives: the file holding the calling code
// (a program or libTarvexDb.so, found with dladdr) and the install root, the
// parent of the directory holding it (<root>/bin/..., <root>/lib/...).
// Trusts the dynamic loader and /proc/self/exe.
#pragma once

#include <string>

namespace tarvex {

// Absolute path of the program or shared library that this code is linked
// into; empty if it cannot be found.
std::string OwnImagePath();

// The directory of OwnImagePath() cut once more at its last '/': <root> for
// <root>/lib/libTarvexDb.so and <root>/bin/Tarvex_Gui.  Empty if unknown.
std::string InstallRoot();

// Absolute path of the running program (/proc/self/exe); empty if unknown.
std::string ProgramPath();

}  // namespace tarvex
