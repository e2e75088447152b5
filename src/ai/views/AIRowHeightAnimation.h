#pragma once

#include <QElapsedTimer>

namespace tw {

// The height of a row that opens or closes, moving over 0.18 s on an
// ease-in-out curve from its height before the change to its height after.
// The row paints what it shows clipped to the height of the moment; the list
// asks for frames until the movement ends.
class AIRowHeightAnimation {
public:
    static constexpr int durationMilliseconds = 180;

    // Starts from `fromHeight` (the height shown when the change happened).
    void start(int fromHeight);
    bool isRunning() const { return running_; }
    // Moves to now (or to the end when `finish`); answers whether it runs on.
    bool advance(bool finish);
    // How far it has come, 0...1 (1 when not running).
    double progress() const { return running_ ? progress_ : 1.0; }
    // The height of the moment, on the way to `toHeight`.
    int height(int toHeight) const;

private:
    QElapsedTimer clock_;
    int from_ = 0;
    double progress_ = 1.0;
    bool running_ = false;
};

} // namespace tw
