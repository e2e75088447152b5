#pragma once

// Text recognition of attached images: the bytes' first image is decoded
// (size checked first: the file against AIAttachment::maxImageBytes, the
// pixels against the decoder's allocation limit) and its text recognised in
// the languages of AIAttachment::ocrLanguages that are installed on this
// computer, on a worker thread. A language whose data is missing is left
// out (missingLanguagesNote says which); with none installed the image
// gives recognitionUnavailable. The loader of the composer's attachments
// uses it for image files.

#include "ai/attachments/AIAttachment.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace tw {

struct AIImageTextRecognizer {
    AIImageTextRecognizer() = delete;

    // Which recognition languages have their data in a folder (empty: the
    // recogniser's installed folder), in the order of ocrLanguages.
    struct Languages {
        QString dataPath; // the folder the data was looked for in
        QStringList installed;
        QStringList missing;
    };
    static Languages languages(const QString& dataPath = {});
    // The installed folder's, looked up once per run (blocks the first
    // time: workers only).
    static const Languages& installedLanguages();
    // The same once a recognition has looked them up, else nothing; never
    // blocks.
    static const Languages* knownInstalledLanguages();
    // "未安装繁体中文、日文的文字识别数据，图片只按其余语言识别。"; empty when none
    // is missing.
    static QString missingLanguagesNote(const QStringList& missing);

    // The recognised lines joined by "\n". Throws AIAttachmentError:
    // imageTooLarge (too many bytes or pixels, before decoding), unreadable
    // (not an image, or the recogniser could not start), noText.
    static QCoro::Task<QString> recognizeText(QByteArray imageBytes);
    // The same on the calling thread (blocks), with the data of a folder
    // (empty: the installed folder).
    static QString recognizeTextNow(const QByteArray& imageBytes, const QString& dataPath = {});

    // AIAttachment::load with this recogniser: what the attach menu's
    // photo and file choices call with the chosen path.
    static QCoro::Task<AIAttachment> loadAttachment(QString path);
};

} // namespace tw
