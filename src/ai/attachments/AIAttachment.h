#pragma once

// What stands for a file or an image the user attached to a conversation:
// never the file itself, only text (the tail of a text file, or the text
// recognised in an image), at most 3900 characters of it. The loader reads
// off the calling thread (a worker) and keeps nothing between calls; images
// are handed to a recogniser the views supply (decoding needs Qt Gui), and
// only after their size was checked.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tw {

class AIAttachmentError : public Error {
public:
    enum class Case {
        unreadable, // "无法读取这个文件。"
        noText,     // "没有在图片中识别到文字。"
        notText,    // "只支持文本类文件（日志、配置、脚本等）和图片。"
        // The image file is larger than maxImageBytes, or its pixels would
        // take more memory than the decoder may allocate: refused before
        // anything is decoded.
        imageTooLarge, // "图片太大，无法识别文字。"
        // Not one recognition language is installed on this computer.
        recognitionUnavailable, // "此电脑未安装文字识别语言数据，无法识别图片中的文字。"
    };

    explicit AIAttachmentError(Case value) : case_(value) {}
    Case value() const { return case_; }
    // The message in the application language.
    QString errorDescription() const;
    QString userMessage() const override { return errorDescription(); }

    friend bool operator==(const AIAttachmentError& a, const AIAttachmentError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

struct AIAttachment {
    enum class Kind {
        photo, // text recognised in an image
        file,  // text read from a text file
    };

    QUuid id;            // new for every import
    Kind kind = Kind::file;
    QString name;        // the file's last path component, extension included
    QString text;        // normalised, at most maxTextCharacters characters
    bool truncated = false; // cut to its last characters, or only a file's tail was read

    friend bool operator==(const AIAttachment&, const AIAttachment&) = default;

    // The most that is read of a text file (its tail).
    static constexpr qint64 maxTailBytes = 262144;
    // The most characters (user-perceived) kept.
    static constexpr qsizetype maxTextCharacters = 3900;
    // The largest image file read for recognition (32 MiB); a larger one is
    // refused before it is read.
    static constexpr qint64 maxImageBytes = 32 * 1024 * 1024;
    // The most memory (MiB) the image decoder may allocate for the pixels.
    static constexpr int maxImageAllocationMiB = 256;

    // The recognition languages, in order of preference: "zh-Hans",
    // "zh-Hant", "en-US", "ja-JP", "ko-KR".
    static const QStringList& ocrLanguages();
    // The recogniser's own code of one of them ("chi_sim", "chi_tra", "eng",
    // "jpn", "kor"); empty for any other.
    static QString recognizerLanguage(const QString& language);
    // The language's name as the user reads it ("繁体中文").
    static QString languageName(const QString& language);

    // The MIME types the file chooser offers, in order (text kinds, then
    // images); built once.
    static const QStringList& importableFileTypes();
    // The same as name filters for a file chooser ("文本与图片 (*.txt *.log …)").
    static QStringList importableNameFilters();
    // Image name filters only, for the photo chooser.
    static QStringList imageNameFilters();

    // Whether the file name's extension names an image type (the content is
    // not examined).
    static bool isImageFileName(const QString& fileName);

    // "\r\n" becomes "\n", Unicode white space is trimmed at both ends, and
    // only the last maxTextCharacters characters are kept; `cut` tells
    // whether characters were dropped.
    static QString normalizedText(const QString& raw, bool* cut = nullptr);

    // The text block that stands for the attachment in the conversation: a
    // header line ("文件 app.log", "图片中识别出的文字（shot.png）"), "\n" and
    // the text; no trailing line break.
    QString promptText() const;
    // The chip's second line: "120 字", "已识别 120 字", "3900 字 · 已截取末尾".
    QString detailText() const;

    // Recognises the text of image bytes: the lines joined by "\n", not yet
    // normalised. Throws AIAttachmentError (unreadable, noText,
    // imageTooLarge) or its own failure.
    using TextRecognizer = std::function<QCoro::Task<QString>(QByteArray imageBytes)>;

    // Turns the chosen file into an attachment: a text file's last
    // maxTailBytes decoded as UTF-8, or an image (by its extension) read
    // whole once its size is checked and recognised by `recognizeText`.
    // Reads on a worker. Throws AIAttachmentError or the recogniser's
    // failure unchanged.
    static QCoro::Task<AIAttachment> load(QString path, TextRecognizer recognizeText);
};

} // namespace tw
