// The library's last error: one code and text per calling thread, set by
// every failing export and read back by TarvexUserDb_GetError.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// Sets the calling thread's last error.  An empty detail takes the code's
// own text from the error table ("Error string not defined for error %d"
// for codes without one).
void SetLastError(int code, std::string_view detail = {});
int LastErrorCode();
const std::string& LastErrorText();

}  // namespace tarvex
