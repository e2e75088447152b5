// Text recognition of attached images with the system's Tesseract: a
// generated picture with Chinese and English lines (set in the CJK font the
// set-up installs), Korean alone, and a line of every recognised language in
// one picture; a blank one, bytes that are no image, and pictures whose size
// is refused before anything is decoded; a recognition still running when
// the program ends.

#include "ai/views/AIImageTextRecognizer.h"
#include "design/TWFont.h"
#include "foundation/Async.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tw {
namespace {

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

std::optional<AIAttachmentError::Case> failure(const QByteArray& bytes)
{
    try {
        (void)waitFor(AIImageTextRecognizer::recognizeText(bytes));
    } catch (const AIAttachmentError& error) {
        return error.value();
    }
    return std::nullopt;
}

TEST(AIImageTextRecognizer, ChineseAndEnglishLines)
{
    ASSERT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(TWFont::textFamily())))
        << "the CJK font of the set-up is missing";
    QImage image(900, 260, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Qt::black);
        QFont font(QString::fromLatin1(TWFont::textFamily()));
        font.setPixelSize(44);
        painter.setFont(font);
        painter.drawText(QPoint(30, 90), QStringLiteral("磁盘空间不足"));
        painter.drawText(QPoint(30, 190), QStringLiteral("Disk full on web01"));
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alert.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png(image));
    file.close();

    const AIAttachment attachment = waitFor(AIImageTextRecognizer::loadAttachment(path));
    EXPECT_EQ(attachment.kind, AIAttachment::Kind::photo);
    EXPECT_EQ(attachment.name, QStringLiteral("alert.png"));
    EXPECT_FALSE(attachment.truncated);
    const QStringList lines = attachment.text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << attachment.text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("磁盘空间不足"));
    EXPECT_EQ(lines[1], QStringLiteral("Disk full on web01"));
    EXPECT_EQ(attachment.detailText(), QStringLiteral("已识别 %1 字").arg(attachment.text.size()));
}

// A white picture with one line of text per entry, 44 pixels high, in the
// CJK font of the set-up.
QByteArray linesPicture(const QStringList& lines)
{
    QImage image(1100, 60 + 100 * int(lines.size()), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    QFont font(QString::fromLatin1(TWFont::textFamily()));
    font.setPixelSize(44);
    painter.setFont(font);
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QPoint(30, 90 + 100 * i), lines[i]);
    painter.end();
    return png(image);
}

TEST(AIImageTextRecognizer, EveryShippedLanguageIsReadAloneAndInOnePicture)
{
    ASSERT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(TWFont::textFamily())))
        << "the CJK font of the set-up is missing";
    const QString korean = QStringLiteral("디스크 공간이 부족합니다");
    // Korean alone: read, not "no text".
    EXPECT_EQ(AIImageTextRecognizer::recognizeTextNow(linesPicture({korean})), korean);

    // One line of each language, in the order drawn.
    const QStringList lines{QStringLiteral("磁盘空间不足"), QStringLiteral("磁碟空間不足"),
                            QStringLiteral("ディスクの容量が不足しています"), korean,
                            QStringLiteral("Disk full on web01")};
    const QString text = AIImageTextRecognizer::recognizeTextNow(linesPicture(lines));
    EXPECT_EQ(text.split(u'\n'), lines) << text.toStdString();
}

TEST(AIImageTextRecognizer, BlankPicturesAndNonImages)
{
    QImage blank(400, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_EQ(failure(png(blank)), AIAttachmentError::Case::noText);
    EXPECT_EQ(failure(QByteArray("this is not a picture")), AIAttachmentError::Case::unreadable);

    // A file named like a picture whose bytes are none.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("x.png")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plain words");
    file.close();
    try {
        (void)waitFor(AIImageTextRecognizer::loadAttachment(file.fileName()));
        ADD_FAILURE() << "a fake picture loaded";
    } catch (const AIAttachmentError& error) {
        EXPECT_EQ(error.value(), AIAttachmentError::Case::unreadable);
    }
}

// A picture with one English line.
QByteArray englishLine()
{
    QImage image(900, 140, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QFont font(QString::fromLatin1(TWFont::textFamily()));
    font.setPixelSize(44);
    painter.setFont(font);
    painter.drawText(QPoint(30, 90), QStringLiteral("Disk full on web01"));
    painter.end();
    return png(image);
}

TEST(AIImageTextRecognizer, EveryLanguageOfTheListIsInstalledInItsOrder)
{
    const AIImageTextRecognizer::Languages& installed = AIImageTextRecognizer::installedLanguages();
    EXPECT_EQ(installed.installed, (QStringList{QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"),
                                                QStringLiteral("en-US"), QStringLiteral("ja-JP"),
                                                QStringLiteral("ko-KR")}))
        << "the set-up installs every recognition language; missing: " << installed.missing.join(u' ').toStdString();
    EXPECT_EQ(AIImageTextRecognizer::knownInstalledLanguages(), &installed);
}

TEST(AIImageTextRecognizer, AMissingLanguageIsLeftOutAndNamedNoneInstalledIsAClearError)
{
    const QString installed = AIImageTextRecognizer::installedLanguages().dataPath;
    ASSERT_FALSE(installed.isEmpty());
    // A data folder with English and Simplified Chinese only.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("partial/tessdata")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("empty/tessdata")));
    const QString partial = dir.filePath(QStringLiteral("partial/tessdata"));
    for (const char* code : {"eng", "chi_sim"}) {
        const QString name = QString::fromLatin1(code) + QStringLiteral(".traineddata");
        ASSERT_TRUE(QFile::link(QDir(installed).filePath(name), QDir(partial).filePath(name)));
    }
    const AIImageTextRecognizer::Languages languages = AIImageTextRecognizer::languages(partial);
    EXPECT_EQ(languages.installed, (QStringList{QStringLiteral("zh-Hans"), QStringLiteral("en-US")}));
    EXPECT_EQ(languages.missing,
              (QStringList{QStringLiteral("zh-Hant"), QStringLiteral("ja-JP"), QStringLiteral("ko-KR")}));
    EXPECT_EQ(AIImageTextRecognizer::missingLanguagesNote(languages.missing),
              QStringLiteral("未安装繁体中文、日文、韩文的文字识别数据，图片只按其余语言识别。"));
    EXPECT_TRUE(AIImageTextRecognizer::missingLanguagesNote({}).isEmpty());
    // The picture is still read, in the languages there are.
    EXPECT_EQ(AIImageTextRecognizer::recognizeTextNow(englishLine(), partial), QStringLiteral("Disk full on web01"));

    // None at all: the attachment fails with a message that says why.
    try {
        (void)AIImageTextRecognizer::recognizeTextNow(englishLine(), dir.filePath(QStringLiteral("empty/tessdata")));
        ADD_FAILURE() << "recognised without any language data";
    } catch (const AIAttachmentError& error) {
        EXPECT_EQ(error.value(), AIAttachmentError::Case::recognitionUnavailable);
        EXPECT_EQ(error.errorDescription(), QStringLiteral("此电脑未安装文字识别语言数据，无法识别图片中的文字。"));
    }
}

// The CRC-32 of PNG chunks.
quint32 crc32(const char* data, int size)
{
    quint32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        crc ^= quint8(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A PNG whose header claims the size given, with one tiny row of data: the
// file is small, the picture it describes is not.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QImage tiny(1, 1, QImage::Format_RGB32);
    tiny.fill(Qt::white);
    QByteArray bytes = png(tiny);
    // The IHDR chunk follows the 8-byte signature: length, "IHDR", width,
    // height, then five bytes and its CRC over type and data.
    const int data = 8 + 4 + 4;
    qToBigEndian(width, bytes.data() + data);
    qToBigEndian(height, bytes.data() + data + 4);
    const quint32 crc = crc32(bytes.constData() + 12, 4 + 13);
    qToBigEndian(crc, bytes.data() + data + 13);
    return bytes;
}

TEST(AIImageTextRecognizer, OversizedPicturesAreRefusedBeforeDecoding)
{
    // 30000 × 30000 pixels would take 3.4 GB: refused from the header,
    // whereas decoding the truncated data would only have failed.
    const QByteArray huge = pngClaiming(30000, 30000);
    EXPECT_LT(huge.size(), 200);
    EXPECT_EQ(failure(huge), AIAttachmentError::Case::imageTooLarge);
    // The same small file claiming a modest size is decoded (and then has
    // no text): the check is on the pixels, not the file.
    EXPECT_NE(failure(pngClaiming(64, 64)), AIAttachmentError::Case::imageTooLarge);
    // More bytes than the limit are refused without a look at them.
    EXPECT_EQ(failure(QByteArray(AIAttachment::maxImageBytes + 1, '\0')), AIAttachmentError::Case::imageTooLarge);
}

// The program ended while a picture was still being read: the child
// (this executable again, its one case below) starts a long recognition on
// the workers and returns from main at once. The recognition stops with the
// application object, so the process ends within the wait for its workers,
// cleanly, instead of tearing the recogniser down under the worker.
constexpr char endingChildVariable[] = "TW_RECOGNITION_ENDING_CHILD";

TEST(AIImageTextRecognizerEnding, ARecognitionStillRunningStopsWithTheProgram)
{
    if (!qEnvironmentVariableIsEmpty(endingChildVariable))
        GTEST_SKIP() << "the child's own case runs alone";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(endingChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AIImageTextRecognizerEndingChild.*")});
    ASSERT_TRUE(child.waitForStarted());
    // Generous: the child only waits for its workers, but the machine may
    // be loaded.
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput() + child.readAllStandardError());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("a background job was still running"))) << output.toStdString();
}

TEST(AIImageTextRecognizerEndingChild, StartsALongRecognitionAndEnds)
{
    if (qEnvironmentVariableIsEmpty(endingChildVariable))
        GTEST_SKIP() << "runs as the child of ARecognitionStillRunningStopsWithTheProgram";
    // A page full of lines in every language: many times the workers' wait
    // at the end to read whole.
    QStringList lines;
    for (int i = 0; i < 30; ++i)
        lines.append(QStringLiteral("磁盘空间不足 ディスク容量 디스크 공간 Disk full on web%1").arg(i));
    const QByteArray picture = linesPicture(lines);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto job = [picture, started] {
        started->store(true);
        try {
            (void)AIImageTextRecognizer::recognizeTextNow(picture);
        } catch (const AIAttachmentError&) {
        }
    };
    (void)QtConcurrent::run(workerPool(), std::move(job));
    // Once the installed languages were looked up, the passes are under way.
    QDeadlineTimer deadline(120000);
    while (!(started->load() && AIImageTextRecognizer::knownInstalledLanguages()) && !deadline.hasExpired())
        QThread::msleep(5);
    ASSERT_TRUE(AIImageTextRecognizer::knownInstalledLanguages());
}

} // namespace
} // namespace tw
