#pragma once

// The tests' X client (tw_rdp_x11_probe) on a display of a peer fixture:
// "pattern" draws four coloured quadrants, takes the keyboard focus and logs
// each key press; "animate" repaints the whole screen every 16 ms.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tw::test {

class X11ProbeProcess {
public:
    X11ProbeProcess() = default;
    ~X11ProbeProcess() { stop(); }
    X11ProbeProcess(const X11ProbeProcess&) = delete;
    X11ProbeProcess& operator=(const X11ProbeProcess&) = delete;

    // Starts the client on `display` (":n") and waits until it drew.
    bool start(const QString& display, const QString& mode);
    void stop();
    // The key lines printed so far ("key <code> <keysym name>"), whole
    // lines only.
    QStringList keys();

private:
    QProcess process_;
    QByteArray pending_;
    QStringList keys_;
};

} // namespace tw::test
