// Property reads over TarvexDb: ask for the size, then read into a buffer of
// that size.  Values come from the store as they are.
#include "core/MxConfig.h"

#include <vector>

#include "userdb/TarvexDb.h"

namespace tarvex {

std::string ReadConfigString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, bool* defaultUsed) {
    int size = 0;
    int used = 1;
    TarvexDb_GetStringProperty(section.c_str(), key.c_str(), nullptr, &size, defaultValue.c_str(), &used);
    std::string value = defaultValue;
    if (!used && size > 0) {
        // The value may change between the two calls: read until it fits.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
            int bufferSize = size;
            TarvexDb_GetStringProperty(section.c_str(), key.c_str(), buffer.data(), &bufferSize,
                                       defaultValue.c_str(), &used);
            if (used) break;
            if (bufferSize <= size) {
                value.assign(buffer.data());
                break;
            }
            size = bufferSize;
        }
        if (used) value = defaultValue;
    }
    if (defaultUsed) *defaultUsed = used != 0;
    return value;
}

int ReadConfigInteger(const std::string& section, const std::string& key, int defaultValue,
                      bool* defaultUsed) {
    int value = defaultValue;
    int used = 1;
    TarvexDb_GetIntegerProperty(section.c_str(), key.c_str(), &value, defaultValue, &used);
    if (defaultUsed) *defaultUsed = used != 0;
    return value;
}

}  // namespace tarvex
