#pragma once

#include <QElapsedTimer>

namespace tw {

// The height of a row that opens or closes, moving over 0.18 s on an
// ease-in-out curve from its height before the change to its height after.
// The row paints what it shows clipped to the height of the moment; the list
// asks for frames until the movement ends.
//
// A change only arms the movement: it runs from the first frame the list
// asks for, so a row that nobody animates (reduce motion, a row driven on
// its own) shows its new height at once.
class AIRowHeightAnimation {
public:
    static constexpr int durationMilliseconds = 180;

    // Arms a movement from `fromHeight` (the height shown when the change
    // happened).
    void start(int fromHeight);
    // Moving now.
    bool isRunning() const { return running_; }
    // Moving, or armed and waiting for its first frame.
    bool isActive() const { return running_ || armed_; }
    // The first call after start begins the movement; later calls move it
    // to now. With `finish` it ends at once. Answers whether it runs on.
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
    bool armed_ = false;
};

} // namespace tw
