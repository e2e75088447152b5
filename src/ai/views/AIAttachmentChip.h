#pragma once

// One imported attachment inside the composer, above its text field: a kind
// tile ("doc.text" for a file, "text.viewfinder" for a photo), the file name
// (cut in its middle), the attachment's detail line and a remove cross whose
// 44 × 44 square is the hit area. At most 300 points wide; it never changes
// the attachment.

#include "ai/attachments/AIAttachment.h"
#include "design/views/TWWidget.h"

#include <functional>

namespace tw {

class AIAttachmentChip : public TWWidget {
    Q_OBJECT
public:
    static constexpr int maximumWidth = 300;
    static constexpr int removeHitSide = 44;

    AIAttachmentChip(AIAttachment attachment, std::function<void()> remove, QWidget* parent = nullptr);

    void setAttachment(AIAttachment attachment);
    const AIAttachment& attachment() const { return attachment_; }
    void setRemove(std::function<void()> remove) { remove_ = std::move(remove); }
    // Drawn at this opacity (the composer fades the chip in and out).
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    // The symbol of the kind tile.
    static QString symbolName(AIAttachment::Kind kind);
    // The name as drawn in the room the chip has now.
    QString shownName() const;
    // The remove button's hit square, in the chip's coordinates.
    QRect removeRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void showRecognitionNote();
    QRectF nameRect() const;

    AIAttachment attachment_;
    std::function<void()> remove_;
    bool pressedRemove_ = false;
    double opacity_ = 1;
};

} // namespace tw
