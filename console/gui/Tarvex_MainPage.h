// The sheet's two pages of fixed text: the Introduction (what the system
// serves and what setting it up needs) and About (the version).
#pragma once

#include <string>

#include "console/gui/ConsolePage.h"

namespace tarvex {

class Tarvex_MainPage : public ConsolePage {
    Q_OBJECT
  public:
    explicit Tarvex_MainPage(QWidget* parent);
};

class AboutPage : public ConsolePage {
    Q_OBJECT
  public:
    AboutPage(const std::string& version, QWidget* parent);
};

}  // namespace tarvex
