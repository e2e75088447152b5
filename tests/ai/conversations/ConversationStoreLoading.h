#pragma once

// Waiting for a conversation store's background work from a test: the read
// of its file that the constructor starts, and (for the older chat store)
// the writes it hands to its worker.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>


namespace tw::test {

// True once the store's read ended (successfully or not); runs the event
// loop meanwhile.
template <class Store>
[[nodiscard]] bool waitUntilLoaded(Store& store, int timeoutMs = 10000)
{
    if (store.isLoaded())
        return true;
    QSignalSpy loaded(&store, &Store::loaded);
    return loaded.wait(timeoutMs) || store.isLoaded();
}

// True once nothing is being written or waits to be written.
template <class Store>
[[nodiscard]] bool waitUntilSaved(Store& store, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (store.isSaving() && !deadline.hasExpired())
        QTest::qWait(5);
    return !store.isSaving();
}

} // namespace tw::test
