#pragma once
// Waiting in tests for work that ends on the GUI thread's event loop, such
// as a synchronisation run on its own thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace tabwell::test {

/// Processes events until `done` holds or `ms` have passed; whether it holds.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    QApplication::processEvents();
    return done();
}

} // namespace tabwell::test
