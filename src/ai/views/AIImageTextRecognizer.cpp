#include "ai/views/AIImageTextRecognizer.h"

#include "foundation/Async.h"

#include "foundation/AppLanguage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <tesseract/baseapi.h>

#include <atomic>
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

AIImageTextRecognizer::Languages AIImageTextRecognizer::languages(const QString& dataPath)
{
    Languages found;
    found.dataPath = dataPath;
    if (found.dataPath.isEmpty()) {
        // The folder the recogniser reads by default: it says so once one
        // language started.
        for (const QString& language : AIAttachment::ocrLanguages()) {
            std::unique_ptr<tesseract::TessBaseAPI, TesseractDeleter> api(new tesseract::TessBaseAPI);
            const QByteArray code = AIAttachment::recognizerLanguage(language).toLatin1();
            if (api->Init(nullptr, code.constData(), tesseract::OEM_LSTM_ONLY) == 0) {
                found.dataPath = QString::fromLocal8Bit(api->GetDatapath());
                break;
            }
        }
    }
    const QDir folder(found.dataPath);
    for (const QString& language : AIAttachment::ocrLanguages()) {
        const bool present = !found.dataPath.isEmpty()
            && QFileInfo(folder.filePath(AIAttachment::recognizerLanguage(language) + QStringLiteral(".traineddata")))
                   .isFile();
        (present ? found.installed : found.missing).append(language);
    }
    return found;
}

namespace {
std::atomic<const AIImageTextRecognizer::Languages*> knownLanguages{nullptr};
}

const AIImageTextRecognizer::Languages& AIImageTextRecognizer::installedLanguages()
{
    static const Languages installed = [] {
        Languages found = languages();
        if (!found.missing.isEmpty())
            qWarning("text recognition: %s", qUtf8Printable(missingLanguagesNote(found.missing)));
        return found;
    }();
    knownLanguages.store(&installed, std::memory_order_release);
    return installed;
}

const AIImageTextRecognizer::Languages* AIImageTextRecognizer::knownInstalledLanguages()
{
    return knownLanguages.load(std::memory_order_acquire);
}

QString AIImageTextRecognizer::missingLanguagesNote(const QStringList& missing)
{
    if (missing.isEmpty())
        return {};
    QStringList names;
    for (const QString& language : missing)
        names.append(AIAttachment::languageName(language));
    return localized("未安装%@的文字识别数据，图片只按其余语言识别。", {names.join(localized("、"))});
}

QString AIImageTextRecognizer::recognizeTextNow(const QByteArray& imageBytes, const QString& dataPath)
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

    // Only the languages whose data is there: a missing one is left out,
    // it does not fail the attachment.
    const Languages available = dataPath.isEmpty() ? installedLanguages() : languages(dataPath);
    if (available.installed.isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::recognitionUnavailable);
    QStringList codes;
    for (const QString& language : available.installed)
        codes.append(AIAttachment::recognizerLanguage(language));
    const QByteArray path = QFile::encodeName(available.dataPath);
    const QByteArray languageCodes = codes.join(u'+').toLatin1();
    std::unique_ptr<tesseract::TessBaseAPI, TesseractDeleter> api(new tesseract::TessBaseAPI);
    if (api->Init(path.constData(), languageCodes.constData(), tesseract::OEM_LSTM_ONLY) != 0)
        throw AIAttachmentError(AIAttachmentError::Case::recognitionUnavailable);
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
