// The widget tests' fixture: the console fixture's store and scripted
// operator, and one QApplication on the offscreen platform for the whole
// program (made by the test environment, not at test listing).
#pragma once

#include <QApplication>
#include <QTest>

#include "console/tests/ConsoleFixture.h"

namespace tarvex::testing {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tarvex_console_gui_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    QApplication* app_ = nullptr;
};

// Lets the event loop run until `done` holds or `ms` have passed.
template <typename Predicate>
bool WaitUntil(Predicate done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
}

}  // namespace tarvex::testing
