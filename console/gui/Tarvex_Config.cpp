// Tarvex_Config: the configuration console.  One console per installation
// (a second one asks the first to open its sheet and ends); the store is
// $TARVEX_REGISTRY, else <root>/var/registry.db, as for every program.
// `--screenshots DIR` renders the menu, the pages and the dialogs into PNG
// files and exits.  Exit status: 0, or 1 when the console cannot start.
#include <QApplication>
#include <QDesktopServices>
#include <QTextStream>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "console/gui/ConsoleIcon.h"
#include "console/gui/ConsoleMain.h"
#include "console/gui/QtConsoleUi.h"
#include "console/gui/Screenshots.h"
#include "console/gui/SingleInstance.h"
#include "platform/ControlChannel.h"
#include "util/KvString.h"

namespace {

// The screenshots' operator: says no to every question and writes nothing.
class ScreenshotUi : public tarvex::ConsoleUi {
  public:
    void ShowMessage(const std::string& text) override { std::cerr << "Tarvex_Config: " << text << '\n'; }
    void ShowWarning(const std::string& text) override { ShowMessage(text); }
    bool AskYesNo(const std::string&) override { return false; }
    bool AskOkCancel(const std::string&) override { return false; }
    std::optional<std::string> AskPassword(const std::string&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
    QString screenshots;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshots") == 0 && i + 1 < argc) screenshots = argv[++i];
    }
    // Screenshots need no display.
    if (!screenshots.isEmpty() && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarvex_Config");
    QApplication::setWindowIcon(tarvex::ConsoleIcon());
    // The console lives in the notification area, not in its windows.
    QApplication::setQuitOnLastWindowClosed(false);

    ConsoleMain::Options options;
    options.core.programDirectory = KvString::ProgramDirectory();
    options.openHelp = [](const QString& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };

    if (!screenshots.isEmpty()) {
        ScreenshotUi ui;
        options.useTray = false;
        options.addressLookups = false;
        ConsoleMain console(ui, options);
        console.Initialise();
        int written = tarvex::RenderScreenshots(console, screenshots);
        std::cout << written << " screenshots in " << screenshots.toStdString() << '\n';
        return written > 0 ? 0 : 1;
    }

    tarvex::SingleInstance instance(QString::fromStdString(tarvex::ControlRunDirectory()));
    if (!instance.Claim()) {
        if (instance.Error().isEmpty()) return 0;  // the running console opens its sheet
        QTextStream(stderr) << "Tarvex_Config: " << instance.Error() << "\n";
        return 1;
    }
    tarvex::QtConsoleUi ui;
    ConsoleMain console(ui, options);
    QObject::connect(&instance, &tarvex::SingleInstance::OpenRequested, &console,
                     &ConsoleMain::OpenPropertySheet);
    console.Start();
    return app.exec();
}
