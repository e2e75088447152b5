#pragma once

// Text recognition of attached images: the bytes' first image is decoded
// (size checked first: the file against AIAttachment::maxImageBytes, the
// pixels against the decoder's allocation limit) and its text recognised in
// Simplified Chinese and English, on a worker thread. The loader of the
// composer's attachments uses it for image files.

#include "ai/attachments/AIAttachment.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace tw {

struct AIImageTextRecognizer {
    AIImageTextRecognizer() = delete;

    // The recognised lines joined by "\n". Throws AIAttachmentError:
    // imageTooLarge (too many bytes or pixels, before decoding), unreadable
    // (not an image, or the recogniser could not start), noText.
    static QCoro::Task<QString> recognizeText(QByteArray imageBytes);
    // The same on the calling thread (blocks).
    static QString recognizeTextNow(const QByteArray& imageBytes);

    // AIAttachment::load with this recogniser: what the attach menu's
    // photo and file choices call with the chosen path.
    static QCoro::Task<AIAttachment> loadAttachment(QString path);
};

} // namespace tw
