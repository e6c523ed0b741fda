// The console's icon, drawn rather than loaded (an envelope), at the sizes
// a notification area and a window title ask for.
#pragma once

#include <QIcon>

namespace tarvex {

QIcon ConsoleIcon();

}  // namespace tarvex
