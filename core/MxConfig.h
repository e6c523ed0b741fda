// Reading the server's configuration through TarvexDb's property store
// (section "" is the server key, others its subkeys), with the two-call size
// convention of the string getter hidden.
#pragma once

#include <string>

namespace tarvex {

std::string ReadConfigString(const std::string& section, const std::string& key,
                             const std::string& defaultValue = {}, bool* defaultUsed = nullptr);
int ReadConfigInteger(const std::string& section, const std::string& key, int defaultValue,
                      bool* defaultUsed = nullptr);

}  // namespace tarvex
