// Work that may block (name lookups) runs on Qt's thread pool so that the
// console's window never freezes: RunOffUiThread returns a QFuture of the
// result, which a QFutureWatcher delivers on the UI thread, and
// WaitKeepingUiAlive waits for one while the event loop goes on painting.
// The work must not touch widgets or anything the UI thread changes.
#pragma once

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

namespace tarvex {

template <typename T>
QFuture<T> RunOffUiThread(std::function<T()> work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// The result, or nullopt when the application quit before it came.
template <typename T>
std::optional<T> WaitKeepingUiAlive(QFuture<T> future) {
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!future.isFinished() || future.resultCount() == 0) return std::nullopt;
    return future.result();
}

}  // namespace tarvex
