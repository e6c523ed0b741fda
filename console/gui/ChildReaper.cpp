// pidfd notifiers, with a one-second look as the fallback.
#include "console/gui/ChildReaper.h"

#include <algorithm>

#include "console/ProcessWatch.h"

namespace tarvex {

ChildReaper::ChildReaper(QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, &ChildReaper::Poll);
}

ChildReaper::~ChildReaper() {
    // What ended meanwhile is collected; the rest outlives the console and
    // is adopted by init.
    for (auto& [pid, watched] : watched_) ReapChild(pid);
    for (pid_t pid : polled_) ReapChild(pid);
}

void ChildReaper::Watch(pid_t pid) {
    if (pid <= 0) return;
    UniqueFd fd = OpenProcessFd(pid);
    if (!fd) {
        polled_.push_back(pid);
        if (!timer_.isActive()) timer_.start(1000);
        return;
    }
    auto notifier = std::make_unique<QSocketNotifier>(fd.Get(), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this, pid] { Collect(pid); });
    watched_[pid] = Watched{std::move(fd), std::move(notifier)};
}

void ChildReaper::Collect(pid_t pid) {
    auto it = watched_.find(pid);
    if (it == watched_.end() || !ReapChild(pid)) return;
    // The notifier is inside its own signal: it goes once control is back
    // in the event loop.
    it->second.notifier->setEnabled(false);
    it->second.notifier.release()->deleteLater();
    watched_.erase(it);
    emit Reaped(pid);
}

void ChildReaper::Poll() {
    std::vector<pid_t> ended;
    std::erase_if(polled_, [&](pid_t pid) {
        bool gone = ReapChild(pid);
        if (gone) ended.push_back(pid);
        return gone;
    });
    if (polled_.empty()) timer_.stop();
    for (pid_t pid : ended) emit Reaped(pid);
}

}  // namespace tarvex
