// Reaps the server processes that the console starts, so that none stays a
// zombie while the console runs: each child's pidfd is watched by the event
// loop and the child is collected the moment it ends.  Where the kernel has
// no pidfd, the children are looked at once a second instead.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/types.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/UniqueFd.h"

namespace tarvex {

class ChildReaper : public QObject {
    Q_OBJECT
  public:
    explicit ChildReaper(QObject* parent = nullptr);
    ~ChildReaper() override;

    void Watch(pid_t pid);
    // Children not reaped yet.
    std::size_t Pending() const { return watched_.size() + polled_.size(); }

  signals:
    void Reaped(pid_t pid);

  private:
    struct Watched {
        UniqueFd fd;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    void Collect(pid_t pid);
    void Poll();

    std::map<pid_t, Watched> watched_;
    std::vector<pid_t> polled_;
    QTimer timer_;
};

}  // namespace tarvex
