#pragma once

// The view in which a remote desktop is seen and operated. It draws the
// presenter's picture scaled into the view (aspect kept, centred, black
// bars), repainting only what the last frames changed, shows the remote
// pointer image as the cursor, and turns mouse, wheel and key events into
// RDP input batches for onInput: keys by their Linux key codes through the
// set-1 table (Super is the Windows key; Caps Lock sends its real press and
// release; an auto-repeat sends another press and one release at the end),
// the left, right and middle buttons, wheel turns. Nothing reaches the
// clipboard. Every held key and button is released when the window loses
// focus, the canvas is hidden or its presenter goes.

#include "rdp/RDPInputEvent.h"
#include "rdp/RDPInputMapper.h"

#include <QList>
#include <QWidget>

#include <functional>

namespace tw {

class RDPFramePresenter;

class RDPCanvasView : public QWidget {
    Q_OBJECT
public:
    using InputHandler = std::function<void(const QList<RDPInputEvent>&)>;

    RDPCanvasView(RDPFramePresenter* presenter, InputHandler onInput, QWidget* parent = nullptr);
    ~RDPCanvasView() override;

    // A new presenter (the old one's callbacks are cleared; held input is
    // released first).
    void setPresenter(RDPFramePresenter* presenter);
    void setInputHandler(InputHandler onInput) { onInput_ = std::move(onInput); }
    RDPFramePresenter* presenter() const { return presenter_; }
    const RDPInputMapper& inputMapper() const { return mapper_; }

    // Releases every held key and button (one batch, keys first).
    void releaseEverything();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void attach();
    void detach();
    void frameAvailable();
    void updateCursor();
    void refreshLayout();
    void send(const QList<RDPInputEvent>& events);
    std::optional<quint16> scancode(const QKeyEvent* event) const;

    RDPFramePresenter* presenter_ = nullptr;
    InputHandler onInput_;
    RDPInputMapper mapper_;
    RDPPressedKeyTracker keys_;
    QRectF contentRect_;
};

} // namespace tw
