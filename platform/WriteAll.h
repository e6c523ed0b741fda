// write(2) of a whole buffer: goes on after short writes and signals.  For
// files and pipes of our own; the bytes are written as given.
#pragma once

#include <string_view>

namespace tarvex {

// Returns 0 when every byte was written, else the errno of the failed write.
int WriteAll(int fd, std::string_view data);

}  // namespace tarvex
