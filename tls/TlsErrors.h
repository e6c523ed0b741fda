// The text of OpenSSL's error queue of this thread, for log lines and
// start-up errors.
#pragma once

#include <string>

namespace tarvex {

// Empties the queue; its reasons joined by "; " ("unknown error" if none).
std::string TakeSslErrors();

}  // namespace tarvex
