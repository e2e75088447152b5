/*
 * Turns a file the user chose into text for a conversation. load first has a worker read the
 * file's tail, plus the whole content when the extension names an image. A text file's tail is
 * then decoded on a worker, while image bytes go to the caller's recogniser. Both routes end in
 * normalizedText, and text that is empty after it becomes an error instead of an attachment.
 * Failures travel as AIAttachmentError exceptions, and the only state shared between calls is a
 * few constant lists.
 */
#include "ai/attachments/AIAttachment.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/UnicodeText.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace tw {

// There is no default label, so a compiler can warn when a new Case has no message here. The empty
// string after the switch is reached only for a value outside the enumeration.
QString AIAttachmentError::errorDescription() const
{
    switch (case_) {
    case Case::unreadable: return localized("无法读取这个文件。");
    case Case::noText: return localized("没有在图片中识别到文字。");
    case Case::notText: return localized("只支持文本类文件（日志、配置、脚本等）和图片。");
    case Case::imageTooLarge: return localized("图片太大，无法识别文字。");
    case Case::recognitionUnavailable: return localized("此电脑未安装文字识别语言数据，无法识别图片中的文字。");
    }
    return {};
}

// The function-local static is built once, on first use, and the returned reference stays valid
// until the program ends. A language added here also needs a branch in recognizerLanguage, which
// otherwise answers an empty code, and one in languageName.
const QStringList& AIAttachment::ocrLanguages()
{
    static const QStringList languages{QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"), QStringLiteral("en-US"),
                                       QStringLiteral("ja-JP"), QStringLiteral("ko-KR")};
    return languages;
}

// The match is exact and case-sensitive: "zh-Hans" gives "chi_sim", but "zh-hans" or a bare "zh"
// gives an empty string, which callers must handle.
QString AIAttachment::recognizerLanguage(const QString& language)
{
    if (language == QLatin1String("zh-Hans"))
        return QStringLiteral("chi_sim");
    if (language == QLatin1String("zh-Hant"))
        return QStringLiteral("chi_tra");
    if (language == QLatin1String("en-US"))
        return QStringLiteral("eng");
    if (language == QLatin1String("ja-JP"))
        return QStringLiteral("jpn");
    if (language == QLatin1String("ko-KR"))
        return QStringLiteral("kor");
    return {};
}

// An unknown code comes back unchanged, so the user sees the raw code rather than a blank name.
QString AIAttachment::languageName(const QString& language)
{
    if (language == QLatin1String("zh-Hans"))
        return localized("简体中文");
    if (language == QLatin1String("zh-Hant"))
        return localized("繁体中文");
    if (language == QLatin1String("en-US"))
        return localized("英文");
    if (language == QLatin1String("ja-JP"))
        return localized("日文");
    if (language == QLatin1String("ko-KR"))
        return localized("韩文");
    return language;
}

// This list is kept by hand apart from textPatterns and imagePatterns, so a change to one does not
// reach the other. None of them limits load, which judges a file by its extension and its bytes.
const QStringList& AIAttachment::importableFileTypes()
{
    static const QStringList types{
        QStringLiteral("text/plain"),
        QStringLiteral("text/x-log"),
        QStringLiteral("application/json"),
        QStringLiteral("application/xml"),
        QStringLiteral("application/yaml"),
        QStringLiteral("text/csv"),
        QStringLiteral("text/x-csrc"),
        QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-plist"),
        QStringLiteral("image/png"),
        QStringLiteral("image/jpeg"),
    };
    return types;
}

namespace {

// The name patterns the choosers offer: text kinds (logs, configuration,
// scripts, sources) and the image formats the decoder reads.
const QStringList& textPatterns()
{
    static const QStringList patterns{
        QStringLiteral("*.txt"),  QStringLiteral("*.text"), QStringLiteral("*.log"),   QStringLiteral("*.out"),
        QStringLiteral("*.json"), QStringLiteral("*.xml"),  QStringLiteral("*.yaml"),  QStringLiteral("*.yml"),
        QStringLiteral("*.csv"),  QStringLiteral("*.tsv"),  QStringLiteral("*.conf"),  QStringLiteral("*.cfg"),
        QStringLiteral("*.ini"),  QStringLiteral("*.toml"), QStringLiteral("*.env"),   QStringLiteral("*.plist"),
        QStringLiteral("*.sh"),   QStringLiteral("*.bash"), QStringLiteral("*.zsh"),   QStringLiteral("*.py"),
        QStringLiteral("*.rb"),   QStringLiteral("*.pl"),   QStringLiteral("*.js"),    QStringLiteral("*.ts"),
        QStringLiteral("*.go"),   QStringLiteral("*.rs"),   QStringLiteral("*.c"),     QStringLiteral("*.h"),
        QStringLiteral("*.cpp"),  QStringLiteral("*.hpp"),  QStringLiteral("*.java"),  QStringLiteral("*.sql"),
        QStringLiteral("*.md"),   QStringLiteral("*.service"), QStringLiteral("*.timer"), QStringLiteral("*.socket"),
        QStringLiteral("*.properties"),
    };
    return patterns;
}

const QStringList& imagePatterns()
{
    static const QStringList patterns{QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                                      QStringLiteral("*.bmp"), QStringLiteral("*.gif"), QStringLiteral("*.webp"),
                                      QStringLiteral("*.tif"), QStringLiteral("*.tiff")};
    return patterns;
}

} // namespace

// Qt file dialogs expect the patterns inside the parentheses separated by spaces, hence the join.
// The second filter lets the user pick names without a listed extension, such as a log called
// "syslog".
QStringList AIAttachment::importableNameFilters()
{
    const QStringList all = textPatterns() + imagePatterns();
    return {localized("文本与图片 (%@)", {all.join(u' ')}), localized("所有文件 (*)")};
}

QStringList AIAttachment::imageNameFilters()
{
    return {localized("图片 (%@)", {imagePatterns().join(u' ')})};
}

// Decides the route in load: true sends the file to the recogniser, false to the UTF-8 decoder.
// The test is wider than imagePatterns, since a name such as "logo.svg" also has an image type.
bool AIAttachment::isImageFileName(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix();
    if (suffix.isEmpty())
        return false;
    const QMimeDatabase database;
    // MatchExtension keeps the lookup to the name, so the file is not opened and need not exist.
    const QMimeType type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() && type.name().startsWith(QLatin1String("image/"));
}

QString AIAttachment::normalizedText(const QString& raw, bool* cut)
{
    QString text = raw;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Trimming comes before counting, so white space at the ends neither uses up the character
    // limit nor sets the cut flag.
    text = trimmedUnicodeWhiteSpace(text);
    const qsizetype count = graphemeCount(text);
    const bool tooLong = count > maxTextCharacters;
    if (cut)
        *cut = tooLong;
    if (!tooLong)
        return text;
    // Keep the last maxTextCharacters user-perceived characters: skip the
    // boundaries of the first (count - max) of them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // With 3905 characters, skip is 5: five boundaries are passed and the text from the sixth
    // character on is kept. Stepping by grapheme boundaries rather than by QChar keeps a surrogate
    // pair or a combining sequence from being split.
    qsizetype skip = count - maxTextCharacters;
    qsizetype position = 0;
    while (skip > 0) {
        position = finder.toNextBoundary();
        if (position < 0)
            return {};
        --skip;
    }
    return text.mid(position);
}

QString AIAttachment::promptText() const
{
    const QString header = kind == Kind::photo ? localized("图片中识别出的文字（%@）", {name})
                                               : localized("文件 %@", {name});
    return header + QLatin1Char('\n') + text;
}

QString AIAttachment::detailText() const
{
    const QString count = localized("%lld 字", {static_cast<long long>(graphemeCount(text))});
    // Truncation is tested before the kind, so a shortened photo text reads "3900 字 · 已截取末尾"
    // without the "已识别" prefix.
    if (truncated)
        return localized("%@ · 已截取末尾", {count});
    if (kind == Kind::file)
        return count;
    return localized("已识别 %@", {count});
}

namespace {

// What readChosenFile hands back to load. The size is the one reported when the file was opened,
// and textAttachment needs it to tell whether the tail is the whole file.
struct FileRead {
    QByteArray tail;
    QByteArray whole; // images only
    qint64 size = 0;
    bool image = false;
};

// Blocking: runs on a worker.
FileRead readChosenFile(const QString& path)
{
    const QFileInfo info(path);
    FileRead read;
    read.image = AIAttachment::isImageFileName(info.fileName());
    // Only a regular file: a pipe or a device would block or never end.
    if (!info.isFile())
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    read.size = std::max<qint64>(file.size(), 0);
    // A file of 262145 bytes is read from offset 1, one of 262144 bytes or fewer from the start.
    // The end is kept because the newest lines of a log are there.
    file.seek(read.size >= AIAttachment::maxTailBytes ? read.size - AIAttachment::maxTailBytes : 0);
    read.tail = file.read(AIAttachment::maxTailBytes);
    // An empty file ends here as well as a failed read, so later steps can rely on at least one
    // byte.
    if (read.tail.isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    if (read.image) {
        // Sized before anything is read whole: a huge picture is refused
        // here, not after it filled the memory.
        if (read.size > AIAttachment::maxImageBytes)
            throw AIAttachmentError(AIAttachmentError::Case::imageTooLarge);
        if (file.seek(0)) {
            // Asking for one byte more than the limit reveals a file that grew after its size was
            // taken: getting 33554433 bytes means it is now too large.
            read.whole = file.read(AIAttachment::maxImageBytes + 1);
            if (read.whole.size() > AIAttachment::maxImageBytes)
                throw AIAttachmentError(AIAttachmentError::Case::imageTooLarge);
        }
        if (read.whole.isEmpty())
            read.whole = read.tail;
    }
    return read;
}

std::optional<QString> decodeStrictly(QByteArrayView bytes)
{
    // Stateless makes an incomplete sequence at the end of the bytes an error; otherwise the
    // decoder would hold it back for a following call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens when the result is converted to QString, so the conversion must come before
    // hasError is asked.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The text of a file's tail, normalised. Throws notText.
AIAttachment textAttachment(const QString& name, const FileRead& read)
{
    // A zero byte is valid UTF-8 and would pass the strict decoder, so binary data is refused here
    // first. Plain English text in UTF-16 is refused too, as every other byte of it is zero.
    if (read.tail.contains('\0'))
        throw AIAttachmentError(AIAttachmentError::Case::notText);
    std::optional<QString> decoded = decodeStrictly(read.tail);
    // A tail cut inside a two-byte character decodes once its first byte is
    // dropped; no other encoding is tried.
    if (!decoded)
        decoded = decodeStrictly(QByteArrayView(read.tail).sliced(1));
    // Dropping the first byte is always in range because the tail is never empty. A lone invalid
    // byte leaves an empty text, which the check after normalising turns into notText.
    if (!decoded)
        throw AIAttachmentError(AIAttachmentError::Case::notText);
    bool cut = false;
    QString text = AIAttachment::normalizedText(*decoded, &cut);
    if (text.isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::notText);
    // Either limit marks the text as truncated: too many characters, or a file longer than the
    // tail. A file of exactly 262144 bytes was read whole and does not count as longer.
    return AIAttachment{QUuid::createUuid(), AIAttachment::Kind::file, name, std::move(text),
                        cut || read.size > AIAttachment::maxTailBytes};
}

} // namespace

// The parameters are taken by value so that they live in the coroutine frame across each
// suspension; references could dangle once the caller has moved on.
QCoro::Task<AIAttachment> AIAttachment::load(QString path, TextRecognizer recognizeText)
{
    const QString name = QFileInfo(path).fileName();
    auto job = [path] { return readChosenFile(path); };
    FileRead read = co_await runOnWorker(std::move(job));
    if (!read.image) {
        // The bytes are moved into the closure, so read must not be used after this; the branch
        // returns at once.
        auto decode = [name, read = std::move(read)] { return textAttachment(name, read); };
        co_return co_await runOnWorker(std::move(decode));
    }
    // Calling an empty std::function would throw std::bad_function_call, so a missing recogniser
    // is reported as an attachment error instead.
    if (!recognizeText)
        throw AIAttachmentError(AIAttachmentError::Case::unreadable);
    const QString recognized = co_await recognizeText(std::move(read.whole));
    bool cut = false;
    QString text = normalizedText(recognized, &cut);
    // A recogniser that returns only white space counts as having found no text.
    if (text.isEmpty())
        throw AIAttachmentError(AIAttachmentError::Case::noText);
    co_return AIAttachment{QUuid::createUuid(), Kind::photo, name, std::move(text), cut};
}

} // namespace tw
