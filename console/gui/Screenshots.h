// `Tarvex_Config --screenshots DIR`: the popup menu, every page of the
// sheet and the three dialogs, filled from the current store, rendered into
// PNG files in DIR (offscreen; no display needed).  Questions are answered
// no, so no page changes the store (the console's start still runs the
// store's repair, as at every start).
#pragma once

#include <QString>

class ConsoleMain;

namespace tarvex {

// Returns the number of files written; messages go to standard error.
int RenderScreenshots(ConsoleMain& console, const QString& directory);

}  // namespace tarvex
