// One console per installation: the first one listens on a local socket
// named after the console window ("Tarvex_Configure_Window") in the control
// channel's run directory (mode 0700, so only the servers' user reaches
// it); a second one connects, asks the first to open its sheet, and ends.
// A socket that nobody listens on (a crashed console) is taken over.  What
// arrives on the socket only ever opens the sheet.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace tarvex {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kWindowName = "Tarvex_Configure_Window";

    // `directory`: where the socket lives (created 0700 when missing).
    explicit SingleInstance(QString directory, QObject* parent = nullptr);

    // True when this is the first console (it now listens); false when
    // another one runs and was asked to open its sheet, or when the socket
    // cannot be made (`Error` says why).
    bool Claim();
    const QString& Error() const { return error_; }
    QString SocketPath() const;

  signals:
    // A second console asked for the sheet.
    void OpenRequested();

  private:
    QString directory_;
    QString error_;
    QLocalServer server_;
};

}  // namespace tarvex
