#include "ai/views/AIImageTextRecognizer.h"

#include "foundation/Async.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <tesseract/baseapi.h>

#include <memory>

namespace tw {

namespace {

// Grey levels, and at most 4000 pixels a side (larger pictures take long and
// gain nothing).
QImage preparedForRecognition(const QImage& decoded)
{
    QImage image = decoded.convertToFormat(QImage::Format_Grayscale8);
    if (image.width() > 4000 || image.height() > 4000)
        image = image.scaled(4000, 4000, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// Tesseract sets Chinese characters apart with spaces; text between two of
// them (and their punctuation) is written without.
QString joinedChineseRuns(const QString& line)
{
    static const QRegularExpression gap(
        QStringLiteral("(?<=[\\p{Han}\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}])[ \\t]+(?=[\\p{Han}\\x{3000}-\\x{303F}"
                       "\\x{FF00}-\\x{FFEF}])"));
    QString text = line;
    return text.replace(gap, QString());
}

struct TesseractDeleter {
    void operator()(tesseract::TessBaseAPI* api) const
    {
        api->End();
        delete api;
    }
};

} // namespace

QString AIImageTextRecognizer::recognizeTextNow(const QByteArray& imageBytes)
{
    if (imageBytes.size() > AIAttachment::maxImageBytes)
        throw AIAttachmentError(AIAttachmentError::Case::imageTooLarge);
    QBuffer buffer;
    buffer.setData(imageBytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(AIAttachment::maxImageAllocationMiB);
    // The header's size is checked against the decoder's limit before a
    // pixel is decoded: a small file may describe a huge picture.
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() * 4
                              > qint64(AIAttachment::maxImageAllocationMiB) * 1024 * 1024)
        throw AIAttachmentError(AIAttachmentError::Case::imageTooLarge);
    const QImage decoded = reader.read(); // the first image only
    if (decoded.isNull())
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    const QImage image = preparedForRecognition(decoded);

    std::unique_ptr<tesseract::TessBaseAPI, TesseractDeleter> api(new tesseract::TessBaseAPI);
    const QByteArray languages = AIAttachment::ocrLanguages().join(u'+').toLatin1();
    if (api->Init(nullptr, languages.constData(), tesseract::OEM_LSTM_ONLY) != 0)
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetImage(image.constBits(), image.width(), image.height(), 1, int(image.bytesPerLine()));
    api->SetSourceResolution(144);
    std::unique_ptr<char[]> raw(api->GetUTF8Text());
    const QString text = raw ? QString::fromUtf8(raw.get()) : QString();

    QStringList lines;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(joinedChineseRuns(trimmed));
    }
    const QString joined = lines.join(u'\n');
    if (joined.trimmed().isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::noText);
    return joined;
}

QCoro::Task<QString> AIImageTextRecognizer::recognizeText(QByteArray imageBytes)
{
    auto job = [bytes = std::move(imageBytes)] { return recognizeTextNow(bytes); };
    co_return co_await runOnWorker(std::move(job));
}

QCoro::Task<AIAttachment> AIImageTextRecognizer::loadAttachment(QString path)
{
    co_return co_await AIAttachment::load(std::move(path), &AIImageTextRecognizer::recognizeText);
}

} // namespace tw
