// The attachment loader over real files in a temporary folder: text kinds,
// the tail read with its byte limit one byte either side, UTF-8 cut inside a
// character, normalisation and the character limit, images handed to a
// recogniser only after their size was checked, and the texts that stand for
// an attachment.

#include "ai/attachments/AIAttachment.h"
#include "foundation/Async.h"
#include "foundation/UnicodeText.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace tw {
namespace {

struct Folder {
    QTemporaryDir dir;

    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }
};

struct Loaded {
    std::optional<AIAttachment> attachment;
    std::optional<AIAttachmentError::Case> error;
};

Loaded load(const QString& path, AIAttachment::TextRecognizer recognizer = {})
{
    Loaded loaded;
    try {
        loaded.attachment = waitFor(AIAttachment::load(path, std::move(recognizer)));
    } catch (const AIAttachmentError& error) {
        loaded.error = error.value();
    }
    return loaded;
}

// A recogniser that records what it was handed and answers a fixed text.
struct FakeRecognizer {
    QString answer;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<qsizetype> bytesSeen = std::make_shared<qsizetype>(-1);

    AIAttachment::TextRecognizer function() const
    {
        return [answer = answer, calls = calls, bytesSeen = bytesSeen](QByteArray bytes) -> QCoro::Task<QString> {
            ++*calls;
            *bytesSeen = bytes.size();
            co_return answer;
        };
    }
};

TEST(AIAttachmentLoad, TextFilesByKindAndContent)
{
    struct Case {
        const char* label;
        QString name;
        QByteArray bytes;
        std::optional<QString> text; // none: expect the error
        std::optional<AIAttachmentError::Case> error;
    };
    const QByteArray utf16 = QByteArray::fromHex("fffe61006200"); // "ab" in UTF-16LE
    const std::vector<Case> cases{
        {"plain log", "app.log", "a", QStringLiteral("a"), {}},
        {"no extension is text", "README", "hello\n", QStringLiteral("hello"), {}},
        {"unknown extension is text", "notes.zzqx", "x y", QStringLiteral("x y"), {}},
        {"json", "conf.json", "{\"a\": 1}\n", QStringLiteral("{\"a\": 1}"), {}},
        {"CRLF becomes LF, a lone CR stays", "crlf.txt", "a\r\nb\rc\r\n", QStringLiteral("a\nb\rc"), {}},
        {"Unicode white space trimmed", "ws.txt", "\xE3\x80\x80 x \n\t", QStringLiteral("x"), {}},
        {"only white space", "blank.txt", " \n\n \t", {}, AIAttachmentError::Case::notText},
        {"UTF-16 holds zero bytes", "u16.txt", utf16, {}, AIAttachmentError::Case::notText},
        {"zero byte anywhere", "bin.log", QByteArray("abc\0def", 7), {}, AIAttachmentError::Case::notText},
        {"not UTF-8 even without the first byte", "latin.txt", "\xFF\xFE\xE9t\xE9", {},
         AIAttachmentError::Case::notText},
        {"empty file", "empty.txt", "", {}, AIAttachmentError::Case::unreadable},
    };
    Folder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Loaded loaded = load(folder.write(c.name, c.bytes));
        if (c.text) {
            ASSERT_TRUE(loaded.attachment.has_value());
            EXPECT_EQ(loaded.attachment->text, *c.text);
            EXPECT_EQ(loaded.attachment->kind, AIAttachment::Kind::file);
            EXPECT_EQ(loaded.attachment->name, c.name);
            EXPECT_FALSE(loaded.attachment->truncated);
        } else {
            ASSERT_FALSE(loaded.attachment.has_value());
            EXPECT_EQ(loaded.error, c.error);
        }
    }
}

TEST(AIAttachmentLoad, MissingFileAndFolderAreUnreadable)
{
    Folder folder;
    EXPECT_EQ(load(folder.dir.filePath(QStringLiteral("gone.log"))).error, AIAttachmentError::Case::unreadable);
    EXPECT_EQ(load(folder.dir.path()).error, AIAttachmentError::Case::unreadable);
}

TEST(AIAttachmentLoad, TailLimitOneByteEitherSide)
{
    // 100 letters, then spaces up to the size: after trimming, 100
    // characters are left. Only a file larger than the tail is marked as cut.
    Folder folder;
    for (const qint64 size : {AIAttachment::maxTailBytes - 1, AIAttachment::maxTailBytes,
                              AIAttachment::maxTailBytes + 1}) {
        SCOPED_TRACE(size);
        QByteArray bytes(100, 'x');
        bytes.append(QByteArray(size - 100, ' '));
        const Loaded loaded = load(folder.write(QStringLiteral("edge.log"), bytes));
        ASSERT_TRUE(loaded.attachment.has_value());
        const bool larger = size > AIAttachment::maxTailBytes;
        EXPECT_EQ(loaded.attachment->truncated, larger);
        // The tail of the larger file begins one byte in.
        EXPECT_EQ(loaded.attachment->text, QString(larger ? 99 : 100, u'x'));
    }
}

TEST(AIAttachmentLoad, LargeLogKeepsTheEndOfItsTail)
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < 1024 * 1024; ++i)
        bytes.append("line " + QByteArray::number(i) + " ok\n");
    Folder folder;
    const Loaded loaded = load(folder.write(QStringLiteral("big.log"), bytes));
    ASSERT_TRUE(loaded.attachment.has_value());
    EXPECT_TRUE(loaded.attachment->truncated);
    const QString whole = QString::fromUtf8(bytes).trimmed();
    EXPECT_EQ(loaded.attachment->text, whole.right(AIAttachment::maxTextCharacters));
}

TEST(AIAttachmentLoad, TailCutInsideACharacter)
{
    Folder folder;
    // "é" is two bytes: a tail beginning with its second byte decodes once
    // that byte is dropped.
    QByteArray twoByte;
    for (int i = 0; i < 131072; ++i)
        twoByte.append("\xC3\xA9");
    twoByte.append('b'); // 262145 bytes: the tail starts one byte in
    const Loaded two = load(folder.write(QStringLiteral("two.txt"), twoByte));
    ASSERT_TRUE(two.attachment.has_value());
    EXPECT_TRUE(two.attachment->text.endsWith(QStringLiteral("éb")));
    EXPECT_TRUE(two.attachment->truncated);

    // "中" is three bytes: a tail beginning with its last two does not.
    QByteArray threeByte;
    for (int i = 0; i < 87381; ++i)
        threeByte.append("\xE4\xB8\xAD");
    threeByte.append("bb"); // 262145 bytes
    EXPECT_EQ(load(folder.write(QStringLiteral("three.txt"), threeByte)).error, AIAttachmentError::Case::notText);
}

TEST(AIAttachmentText, NormalisationCountsUserPerceivedCharacters)
{
    // 3901 characters, each "e" with a combining accent (two code units):
    // the cut keeps the last 3900 whole characters.
    QString text;
    for (int i = 0; i < 3901; ++i)
        text += (i == 0 ? QStringLiteral("a\u0301") : QStringLiteral("e\u0301"));
    bool cut = false;
    const QString kept = AIAttachment::normalizedText(text, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(graphemeCount(kept), 3900);
    EXPECT_TRUE(kept.startsWith(QStringLiteral("e\u0301")));

    const QString exact = text.mid(2);
    EXPECT_EQ(AIAttachment::normalizedText(exact, &cut), exact);
    EXPECT_FALSE(cut);
}

TEST(AIAttachmentLoad, ImagesGoToTheRecognizerAfterTheSizeCheck)
{
    Folder folder;
    FakeRecognizer recognizer{QString(5000, u'字')};
    const QByteArray picture("\x89PNG not really", 15);
    const Loaded photo = load(folder.write(QStringLiteral("shot.png"), picture), recognizer.function());
    ASSERT_TRUE(photo.attachment.has_value());
    EXPECT_EQ(photo.attachment->kind, AIAttachment::Kind::photo);
    EXPECT_EQ(photo.attachment->name, QStringLiteral("shot.png"));
    EXPECT_EQ(photo.attachment->text, QString(3900, u'字'));
    EXPECT_TRUE(photo.attachment->truncated);
    EXPECT_EQ(*recognizer.bytesSeen, picture.size());

    FakeRecognizer blank{QStringLiteral(" \n ")};
    EXPECT_EQ(load(folder.write(QStringLiteral("blank.jpg"), picture), blank.function()).error,
              AIAttachmentError::Case::noText);
}

TEST(AIAttachmentLoad, ImageByteLimitOneByteEitherSide)
{
    Folder folder;
    for (const qint64 size : {AIAttachment::maxImageBytes, AIAttachment::maxImageBytes + 1}) {
        SCOPED_TRACE(size);
        const QString path = folder.dir.filePath(QStringLiteral("big.png"));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("\x89PNG");
            ASSERT_TRUE(file.resize(size));
        }
        FakeRecognizer recognizer{QStringLiteral("text")};
        const Loaded loaded = load(path, recognizer.function());
        if (size <= AIAttachment::maxImageBytes) {
            ASSERT_TRUE(loaded.attachment.has_value());
            EXPECT_EQ(*recognizer.bytesSeen, size);
        } else {
            EXPECT_EQ(loaded.error, AIAttachmentError::Case::imageTooLarge);
            // Refused before the picture was read or handed on.
            EXPECT_EQ(*recognizer.calls, 0);
        }
    }
}

TEST(AIAttachmentText, PromptAndDetailTexts)
{
    struct Case {
        AIAttachment attachment;
        QString prompt;
        QString detail;
    };
    const std::vector<Case> cases{
        {{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("app.log"), QStringLiteral("a"), false},
         QStringLiteral("文件 app.log\na"), QStringLiteral("1 字")},
        {{QUuid::createUuid(), AIAttachment::Kind::photo, QStringLiteral("shot.png"), QString(120, u'x'), false},
         QStringLiteral("图片中识别出的文字（shot.png）\n") + QString(120, u'x'), QStringLiteral("已识别 120 字")},
        {{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("f.txt"), QString(120, u'y'), false},
         QStringLiteral("文件 f.txt\n") + QString(120, u'y'), QStringLiteral("120 字")},
        {{QUuid::createUuid(), AIAttachment::Kind::photo, QStringLiteral("p.png"), QString(3900, u'z'), true},
         QStringLiteral("图片中识别出的文字（p.png）\n") + QString(3900, u'z'), QStringLiteral("3900 字 · 已截取末尾")},
        {{QUuid::createUuid(), AIAttachment::Kind::file, QStringLiteral("g.log"), QString(3900, u'z'), true},
         QStringLiteral("文件 g.log\n") + QString(3900, u'z'), QStringLiteral("3900 字 · 已截取末尾")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attachment.name.toStdString());
        EXPECT_EQ(c.attachment.promptText(), c.prompt);
        EXPECT_EQ(c.attachment.detailText(), c.detail);
    }
}

TEST(AIAttachmentText, ImageNamesByExtension)
{
    for (const char* name : {"a.png", "b.JPG", "c.jpeg", "d.webp", "e.tiff"})
        EXPECT_TRUE(AIAttachment::isImageFileName(QString::fromLatin1(name))) << name;
    for (const char* name : {"a.log", "README", "x.zzqx", "png", "conf.yaml"})
        EXPECT_FALSE(AIAttachment::isImageFileName(QString::fromLatin1(name))) << name;
}

} // namespace
} // namespace tw
