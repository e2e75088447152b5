#pragma once

// Keeps the desktop from idling while a console is shown: an inhibition of
// org.freedesktop.ScreenSaver on the session bus, asked for without waiting
// and released when the object goes (also when the answer comes later). A
// desktop without the service simply does not inhibit.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tw {

class DesktopKeepAwake : public QObject {
    Q_OBJECT
public:
    explicit DesktopKeepAwake(const QString& reason, QObject* parent = nullptr);
    ~DesktopKeepAwake() override;

    // The cookie of the inhibition once the service granted it.
    std::optional<uint> cookie() const;

    // Calls of every keep-awake of the process (tests): begun and ended.
    static int begunCount();
    static int endedCount();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tw
