#include "ai/views/AIImageTextRecognizer.h"

#include "foundation/Async.h"

#include "foundation/AppLanguage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRect>
#include <QRegularExpression>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <dlfcn.h>

namespace tw {

namespace {

// Tesseract splits its recognizer over a few OpenMP threads that spin while
// they wait for each other: on a busy computer they fight the other programs
// for the cores, and one picture takes minutes instead of seconds. Its
// parallel regions called from this thread run on the thread alone. The
// runtime is the one Tesseract was built with, found where the process
// loaded it (none: nothing to do).
void runParallelRegionsOnThisThread()
{
    using SetMaxActiveLevels = void (*)(int);
    static const auto setMaxActiveLevels =
        reinterpret_cast<SetMaxActiveLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (setMaxActiveLevels)
        setMaxActiveLevels(0);
}

// Grey levels, and at most 4000 pixels a side (larger pictures take long and
// gain nothing).
QImage preparedForRecognition(const QImage& decoded)
{
    QImage image = decoded.convertToFormat(QImage::Format_Grayscale8);
    if (image.width() > 4000 || image.height() > 4000)
        image = image.scaled(4000, 4000, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// Tesseract sets Chinese and Japanese characters apart with spaces; text
// between two of them (and their punctuation) is written without. Korean
// keeps its spaces: they part its words.
QString joinedChineseRuns(const QString& line)
{
    static const QRegularExpression gap(
        QStringLiteral("(?<=[\\p{Han}\\p{Hiragana}\\p{Katakana}\\x{30FC}\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}])[ \\t]+"
                       "(?=[\\p{Han}\\p{Hiragana}\\p{Katakana}\\x{30FC}\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}])"));
    QString text = line;
    return text.replace(gap, QString());
}

// One line as one pass read it: where it stands, its text and how sure the
// recogniser was (0 to 100).
struct ReadLine {
    QRect box;
    QString text;
    float confidence = 0;
};

// Whether two boxes are the same line read twice: they share most of the
// lower one's height and overlap sideways.
bool sameLine(const QRect& a, const QRect& b)
{
    const int shared = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
    const int sideways = std::min(a.right(), b.right()) - std::max(a.left(), b.left());
    return shared > std::min(a.height(), b.height()) / 2 && sideways > 0;
}

// Set as the application object goes. A recognition still running then
// stops at its next word: the process tears the recogniser's tables down
// right after, under a worker that would still be reading them.
std::atomic<bool> applicationEnding{false};

bool stopsWithTheApplication(void*, int)
{
    return applicationEnding.load(std::memory_order_acquire);
}

void stopWhenTheApplicationEnds()
{
    static const bool registered = [] {
        // The workers' pool first: the steps added later run first, so the
        // recognitions are told to stop before the pool is waited for.
        (void)workerPool();
        whenApplicationEnds([] { applicationEnding.store(true, std::memory_order_release); });
        return true;
    }();
    (void)registered;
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
    stopWhenTheApplicationEnds();

    // Only the languages whose data is there: a missing one is left out,
    // it does not fail the attachment.
    const Languages available = dataPath.isEmpty() ? installedLanguages() : languages(dataPath);
    if (available.installed.isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::recognitionUnavailable);
    // One pass per language, each with English beside it (commands, names
    // and numbers stand in every script): all languages in one pass let
    // the first one's model read every line, and lines of the others came
    // out empty or were dropped. Each line is then taken from the pass that
    // was surest of it.
    QStringList passes;
    const QString english = AIAttachment::recognizerLanguage(QStringLiteral("en-US"));
    const bool hasEnglish = available.installed.contains(QStringLiteral("en-US"));
    for (const QString& language : available.installed) {
        const QString code = AIAttachment::recognizerLanguage(language);
        passes.append(code == english || !hasEnglish ? code : code + u'+' + english);
    }
    const QByteArray path = QFile::encodeName(available.dataPath);
    std::vector<ReadLine> found;
    // A line read again takes the place of the lines it covers when it is
    // surer than each of them (a line of one block read across two columns
    // replaces both or neither).
    const auto take = [&found](ReadLine line) {
        double surest = -1;
        for (const ReadLine& held : found)
            if (sameLine(held.box, line.box))
                surest = std::max<double>(surest, held.confidence);
        if (surest >= line.confidence)
            return;
        std::erase_if(found, [&](const ReadLine& held) { return sameLine(held.box, line.box); });
        found.push_back(std::move(line));
    };
    runParallelRegionsOnThisThread();
    bool started = false;
    for (const QString& pass : passes) {
        if (applicationEnding.load(std::memory_order_acquire))
            throw AIAttachmentError(AIAttachmentError::Case::recognitionUnavailable);
        const QByteArray languageCodes = pass.toLatin1();
        std::unique_ptr<tesseract::TessBaseAPI, TesseractDeleter> api(new tesseract::TessBaseAPI);
        if (api->Init(path.constData(), languageCodes.constData(), tesseract::OEM_LSTM_ONLY) != 0)
            continue;
        started = true;
        // The page's own layout, then the whole picture as one block: the
        // layout analysis passes over lines of Hangul (and may over others),
        // which the block reading finds.
        for (const tesseract::PageSegMode mode : {tesseract::PSM_AUTO, tesseract::PSM_SINGLE_BLOCK}) {
            api->SetPageSegMode(mode);
            api->SetImage(image.constBits(), image.width(), image.height(), 1, int(image.bytesPerLine()));
            api->SetSourceResolution(144);
            tesseract::ETEXT_DESC monitor;
            monitor.cancel = &stopsWithTheApplication;
            if (api->Recognize(&monitor) != 0)
                continue;
            std::unique_ptr<tesseract::ResultIterator> lines(api->GetIterator());
            if (!lines)
                continue;
            do {
                std::unique_ptr<char[]> raw(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
                const QString text = raw ? QString::fromUtf8(raw.get()).trimmed() : QString();
                int left = 0, top = 0, right = 0, bottom = 0;
                if (text.isEmpty() || !lines->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                    continue;
                take(ReadLine{QRect(QPoint(left, top), QPoint(right, bottom)), text,
                              lines->Confidence(tesseract::RIL_TEXTLINE)});
            } while (lines->Next(tesseract::RIL_TEXTLINE));
        }
    }
    if (!started || applicationEnding.load(std::memory_order_acquire))
        throw AIAttachmentError(AIAttachmentError::Case::recognitionUnavailable);
    // In reading order: top to bottom, then left to right.
    std::sort(found.begin(), found.end(), [](const ReadLine& a, const ReadLine& b) {
        return std::pair(a.box.center().y(), a.box.left()) < std::pair(b.box.center().y(), b.box.left());
    });

    QStringList lines;
    for (const ReadLine& line : found)
        for (const QString& part : line.text.split(u'\n')) {
            const QString trimmed = part.trimmed();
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
