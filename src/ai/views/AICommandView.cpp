#include "ai/views/AICommandView.h"

#include "ai/actions/AIAction.h"
#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/views/AIApprovalViewParts.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ShapedText.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QScrollBar>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tw {

namespace {

// The gutter left of every row, where the mark of a row that continues a
// line stands.
constexpr int kWrapIndent = 14;
// Room at the right for the mark at the end of a row that goes on.
constexpr int kWrapMarkWidth = 12;
// Each line of the document starts with it: everything after it is laid out
// left to right in logical order, whatever the letters' direction.
constexpr char16_t kLeftToRightOverride = 0x202D;

// A hook down and back (the row goes on below) or an arrow right (the row
// goes on from above), centred in `box`.
void paintWrapMark(QPainter& painter, const QRectF& box, bool endOfRow)
{
    const QPointF c = box.center();
    const qreal h = std::min<qreal>(box.height(), 12) / 2;
    QPainterPath path;
    if (endOfRow) {
        path.moveTo(c.x() + 3, c.y() - h + 2);
        path.lineTo(c.x() + 3, c.y() + 2);
        path.lineTo(c.x() - 3, c.y() + 2);
        path.moveTo(c.x() - 1, c.y());
        path.lineTo(c.x() - 3, c.y() + 2);
        path.lineTo(c.x() - 1, c.y() + 4);
    } else {
        path.moveTo(c.x() - 4, c.y() - h + 2);
        path.lineTo(c.x() - 4, c.y() + 1);
        path.lineTo(c.x() + 3, c.y() + 1);
        path.moveTo(c.x() + 1, c.y() - 1);
        path.lineTo(c.x() + 3, c.y() + 1);
        path.lineTo(c.x() + 1, c.y() + 3);
    }
    painter.drawPath(path);
}

} // namespace

// The box itself: draws the document over the rounded fill with the
// markers highlighted in the current appearance and the soft wraps marked,
// reports each time it was drawn, and copies the command's own characters.
class AICommandTextEdit : public QTextEdit {
public:
    explicit AICommandTextEdit(AICommandView* owner) : QTextEdit(owner), owner_(owner) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(viewport()->rect()), 8, 8);
        painter.fillPath(shape, TW::track().resolve(scheme));

        const int dx = horizontalScrollBar()->value();
        const int dy = verticalScrollBar()->value();
        painter.translate(-dx, -dy);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(event->rect().translated(dx, dy));
        context.palette = palette();
        context.palette.setColor(QPalette::Text, TW::ink().resolve(scheme));
        const QColor accent = TW::accent().resolve(scheme);
        QColor markerFill = accent;
        markerFill.setAlphaF(0.16);
        // The read-only text never changes: its markers' spans are found
        // once, coloured in each paint's appearance.
        if (markerSpans_.isEmpty() && !owner_->visible_.markerRanges().empty()) {
            for (const auto& [start, end] : owner_->visible_.markerRanges()) {
                QTextCursor span(document());
                span.setPosition(owner_->documentPosition(start));
                span.setPosition(owner_->documentPosition(end), QTextCursor::KeepAnchor);
                markerSpans_.append(span);
            }
        }
        for (const QTextCursor& span : std::as_const(markerSpans_)) {
            QAbstractTextDocumentLayout::Selection marker;
            marker.cursor = span;
            marker.format.setBackground(markerFill);
            marker.format.setForeground(accent);
            context.selections.append(marker);
        }
        if (const QTextCursor cursor = textCursor(); cursor.hasSelection()) {
            QAbstractTextDocumentLayout::Selection selected;
            selected.cursor = cursor;
            selected.format.setBackground(palette().brush(QPalette::Highlight));
            selected.format.setForeground(palette().brush(QPalette::HighlightedText));
            context.selections.append(selected);
        }
        painter.setClipRect(context.clip);
        document()->documentLayout()->draw(&painter, context);
        // Soft wraps: a hook where a row goes on, an arrow where the next
        // row takes it up.
        QPen pen(accent, 1.3);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        for (const QRectF& mark : owner_->wrapMarksAt(QPointF(0, 0)))
            paintWrapMark(painter, mark, mark.left() > owner_->metrics_.padding + kWrapIndent);
        painter.end();
        owner_->notePainted(viewport()->visibleRegion());
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QTextEdit::resizeEvent(event);
        owner_->updateNote();
    }

    QMimeData* createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto* data = new QMimeData;
        data->setText(owner_->visible_.sourceOf(owner_->shownPosition(cursor.selectionStart()),
                                                owner_->shownPosition(cursor.selectionEnd())));
        return data;
    }

private:
    AICommandView* owner_;
    QList<QTextCursor> markerSpans_;
};

namespace {

QFont commandFont()
{
    return TWFont::style(TextStyle::callout, TWFont::defaultWeight(TextStyle::callout), FontDesign::monospaced);
}

} // namespace

AIVisibleCommandText::Coverage AICommandView::fontCoverage()
{
    // The font's engine for the character's script falls back along the
    // chain fontconfig gives for the family, as drawing does.
    return [metrics = QFontMetricsF(commandFont())](char32_t c) { return metrics.inFontUcs4(uint(c)); };
}

namespace {

// Printable ASCII and a letter or two of each script commands hold (Latin,
// Cyrillic, Greek, Chinese, Japanese, Korean, Hebrew, Arabic), fullwidth
// forms, arrows and a character no font draws, which walks a fallback
// chain to its end as the coverage of an unusual character does.
QString fontSample()
{
    QString sample;
    for (char c = 0x20; c < 0x7F; ++c)
        sample += QLatin1Char(c);
    sample += QString::fromUtf8(" Жж Ωω 中文 かなカナ 한글 שלום مرحبا ；｜ →✓ \u00A0\u3000 \U0010FFFD");
    return sample;
}

// The characters of the texts every approval card draws whatever its
// command, in the user's language now: its header, notes and buttons, the
// names of a command's characters and the lines about its rows. Each once.
QString cardTextSample()
{
    QStringList texts{
        title(AIAction::executeSSHCommand),
        title(AIAction::restartSystemdService),
        title(AIAction::restartDockerContainer),
        impactText(AIAction::executeSSHCommand),
        impactText(AIAction::restartSystemdService),
        AIActionApprovalCardModel::verificationNote(AIAction::executeSSHCommand),
        AIActionApprovalCardModel::verificationNote(AIAction::restartSystemdService),
        localized("有效至 %@", {QStringLiteral("0123456789:")}),
        localized("执行前状态与身份"),
        localized("拒绝"),
        localized("批准此设备操作"),
        localized("确认 sudo 提权…"),
        localized("预期影响："),
        localized("命令中有可能被误认的字符，请逐个核对："),
        localized("命令中有 ASCII 以外的字符，请逐个核对："),
        localized("另有 %@ 个汉字、假名或谚文字母，无需勾选", {0LL}),
        localized("我已逐个核对上述字符，仍要批准"),
        localized("第 %@ 行第 %@ 列", {0LL, 0LL}),
        localized("，共 %@ 处", {0LL}),
        localized("，看似空格"),
        localized("，看似「%@」", {QString()}),
        localized("，没有字体能显示"),
        localized("、"),
        localized("共 %@ 行，显示第 %@–%@ 行；还有 %@ 行未看过，看完后才能批准。", {0LL, 0LL, 0LL, 0LL}),
        localized("共 %@ 行，显示第 %@–%@ 行；已全部看过。", {0LL, 0LL, 0LL}),
    };
    for (const AIActionState state : allAIActionStates())
        texts.append(label(state));
    QString sample;
    QSet<char32_t> taken;
    for (const QString& text : std::as_const(texts))
        for (const char32_t c : text.toUcs4())
            if (c > 0x7E && !taken.contains(c)) {
                taken.insert(c);
                sample += QString::fromUcs4(&c, 1);
            }
    return sample;
}

// Laid out in `font` as one line: its engine and the engines of its
// fallbacks for the text's scripts, and their shaping.
std::shared_ptr<QTextLayout> laidOut(const QFont& font, const QString& text)
{
    const QFontMetricsF metrics(font);
    for (const char32_t c : text.toUcs4())
        metrics.inFontUcs4(uint(c));
    auto layout = std::make_shared<QTextLayout>(text, font);
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine())
        line.setLineWidth(100000);
    layout->endLayout();
    return layout;
}

// The places within a pixel Qt rasterises a glyph at, each cached apart.
constexpr int kSubPixelPlaces = 4;

// Drawn into a throwaway picture as a window is drawn (an opaque surface),
// starting `place` quarters of a pixel right: the glyphs rasterised at that
// sub-pixel place, in the glyph cache the window's paints use.
void drawLaidOut(const QTextLayout& layout, int place)
{
    QImage image(8, 8, QImage::Format_RGB32);
    QPainter painter(&image);
    layout.draw(&painter, QPointF(double(place) / kSubPixelPlaces, 0));
}

// What the UI thread loads a turn at a time: printable ASCII and the card's
// texts a few characters at a time, each script's letters of the sample on
// their own (each may load fallback engines), and those letters once more
// as the box lays a line out (left to right whatever their direction).
QStringList samplePieces(const QString& sample, const QString& cardTexts)
{
    constexpr qsizetype piece = 24;
    QStringList pieces;
    const auto cut = [&pieces](const QString& text) {
        for (qsizetype at = 0; at < text.size();) {
            qsizetype end = std::min(text.size(), at + piece);
            // Not between the halves of a surrogate pair.
            if (end < text.size() && text[end].isLowSurrogate())
                ++end;
            pieces.append(text.mid(at, end - at));
            at = end;
        }
    };
    const qsizetype ascii = 0x7F - 0x20;
    cut(sample.first(ascii));
    const QString others = sample.sliced(ascii);
    for (const QString& letters : others.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        pieces.append(letters);
    pieces.append(QChar(kLeftToRightOverride) + others);
    cut(cardTexts);
    return pieces;
}

// Fonts held for the rest of the run: while a font is held, this thread's
// font cache keeps its engines, and with them the glyphs drawn ahead, which
// it drops from engines nothing holds once it has grown.
class HeldFonts : public QObject {
public:
    HeldFonts(std::vector<QFont> fonts, QObject* parent) : QObject(parent), fonts_(std::move(fonts)) {}

private:
    std::vector<QFont> fonts_;
};

// The sample laid out and drawn in `font` once.
void drawSample(const QFont& font, const QString& sample)
{
    drawLaidOut(*laidOut(font, sample), 0);
}

} // namespace

QFuture<void> AICommandView::loadFallbackFonts()
{
    static const QFuture<void> loading = [] {
        // The box's font and those of the card's texts: its title, its
        // lines, captions, monospaced captions (paths), its headline and
        // its compact buttons' titles.
        const std::vector<QFont> fonts{
            commandFont(),
            TWFont::style(TextStyle::callout),
            TWFont::style(TextStyle::callout, QFont::Medium, FontDesign::standard),
            TWFont::style(TextStyle::caption),
            TWFont::style(TextStyle::caption, TWFont::defaultWeight(TextStyle::caption), FontDesign::monospaced),
            TWFont::style(TextStyle::headline),
            TWFont::style(TextStyle::footnote, QFont::DemiBold),
            // A selectable label lays its text out in the application's
            // font once before its own.
            QApplication::font(),
        };
        const QString sample = fontSample();
        const QStringList pieces = samplePieces(sample, cardTextSample());
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QFuture<void> done = promise->future();
        auto shared = QtConcurrent::run(workerPool(), [fonts, sample] {
            for (const QFont& font : fonts)
                drawSample(font, sample);
        });
        // Then this thread's own, a font and a piece per turn, each after
        // the events already waiting: the engines its scripts need, their
        // shaping, and its glyphs at every sub-pixel place.
        struct Walk {
            std::size_t font = 0;
            qsizetype piece = 0;
        };
        auto next = std::make_shared<std::function<void(Walk)>>();
        *next = [fonts, pieces, promise, weakNext = std::weak_ptr(next)](Walk at) {
            if (at.font >= fonts.size()) {
                new HeldFonts(fonts, qApp);
                promise->finish();
                return;
            }
            const std::shared_ptr<QTextLayout> layout = laidOut(fonts[at.font], pieces[at.piece]);
            for (int place = 0; place < kSubPixelPlaces; ++place)
                drawLaidOut(*layout, place);
            if (++at.piece == pieces.size())
                at = Walk{.font = at.font + 1};
            if (const auto again = weakNext.lock())
                QTimer::singleShot(0, qApp, [again, at] { (*again)(at); });
        };
        shared.then(qApp, [next] { QTimer::singleShot(0, qApp, [next] { (*next)(Walk{}); }); });
        return done;
    }();
    return loading;
}

AICommandView::AICommandView(const QString& command, Metrics metrics, Confirms confirms, bool seen, QWidget* parent)
    : AICommandView(AIVisibleCommandText::make(command, fontCoverage()), metrics, confirms, seen, parent)
{
}

AICommandView::AICommandView(AIVisibleCommandText visible, Metrics metrics, Confirms confirms, bool seen,
                             QWidget* parent)
    : QWidget(parent), visible_(std::move(visible)), metrics_(metrics), confirms_(confirms),
      text_(new AICommandTextEdit(this)),
      note_(aiTextLabel(QString(), TextStyle::caption, {.color = TW::warning()}, this)),
      seen_(int(visible_.shownText().size()) + 1, seen), seenAll_(seen)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(text_);
    layout->addWidget(note_);
    note_->setObjectName(QStringLiteral("ai-command-overflow"));
    note_->hide();
    if (!visible_.warnings().empty()) {
        const QStringList& lines = visible_.warningTexts();
        warning_ = aiTextLabel(localized("命令中有可能被误认的字符，请逐个核对：") + QLatin1Char('\n') +
                                   lines.join(QLatin1Char('\n')),
                               TextStyle::caption, {.selectable = true, .color = TW::warning()}, this);
        warning_->setObjectName(QStringLiteral("ai-command-character-warning"));
        layout->addWidget(warning_);
    }
    if (const QStringList& lines = visible_.checkedCharacterTexts(); !lines.isEmpty()) {
        characterList_ = aiTextLabel(localized("命令中有 ASCII 以外的字符，请逐个核对：") + QLatin1Char('\n') +
                                         lines.join(QLatin1Char('\n')),
                                     TextStyle::caption, {.selectable = true, .color = TW::warning()}, this);
        characterList_->setObjectName(QStringLiteral("ai-command-character-list"));
        layout->addWidget(characterList_);
    }
    if (const QStringList& lines = visible_.quietCharacterTexts(); !lines.isEmpty()) {
        auto* content = aiTextLabel(lines.join(QLatin1Char('\n')), TextStyle::caption,
                                    {.selectable = true, .color = TW::inkSecondary()});
        content->setObjectName(QStringLiteral("ai-command-quiet-character-list"));
        auto* section = AIDisclosureSection::titled(
            localized("另有 %@ 个汉字、假名或谚文字母，无需勾选", {static_cast<long long>(lines.size())}), content, this);
        section->setObjectName(QStringLiteral("ai-command-quiet-characters"));
        quietCharacters_ = section;
        layout->addWidget(section);
    }
    if (visible_.needsCharacterCheck()) {
        confirmCharacters_ = new QCheckBox(confirms_ == Confirms::approval
                                               ? localized("我已逐个核对上述字符，仍要批准")
                                               : localized("我已逐个核对上述字符，仍要提权执行"),
                                           this);
        confirmCharacters_->setObjectName(QStringLiteral("ai-command-character-confirm"));
        confirmCharacters_->setFont(TWFont::style(TextStyle::caption));
        confirmCharacters_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        connect(confirmCharacters_, &QCheckBox::toggled, this, &AICommandView::charactersConfirmedChanged);
        layout->addWidget(confirmCharacters_, 0, Qt::AlignLeft);
    }

    text_->setFrameShape(QFrame::NoFrame);
    text_->setReadOnly(true);
    text_->setUndoRedoEnabled(false);
    text_->setTabChangesFocus(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    text_->viewport()->setAutoFillBackground(false);
    text_->setAutoFillBackground(false);
    QPalette clear = text_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::Window, Qt::transparent);
    text_->setPalette(clear);

    const QFont font = commandFont();
    text_->setFont(font);
    QTextDocument* document = text_->document();
    document->setDefaultFont(font);
    document->setDocumentMargin(metrics_.padding);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setRightMargin(metrics_.padding + kWrapMarkWidth);
    document->rootFrame()->setFrameFormat(frame);
    QTextOption option = document->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    document->setDefaultTextOption(option);
    // Rows 20 points apart (more for a larger font), so the box is
    // rows × 20 + twice the padding high. Every row starts one indent in:
    // the gutter before it holds the mark of a row that continues a line.
    const int lineHeight = std::max(20, int(std::ceil(QFontMetricsF(font).lineSpacing())));
    QTextBlockFormat block;
    block.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
    block.setLayoutDirection(Qt::LeftToRight);
    block.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    block.setLeftMargin(kWrapIndent);
    // Drawn with the glyphs its layout shaped, not shaped again per paint.
    keepShapedGlyphs(document);
    QTextCursor cursor(document);
    // One edit: the document and the box hear of the text once, not once
    // per line.
    cursor.beginEditBlock();
    cursor.setBlockFormat(block);
    bool first = true;
    qsizetype shownAt = 0;
    for (const AIVisibleCommandText::Line& line : visible_.lines()) {
        if (!first)
            cursor.insertBlock(block);
        first = false;
        QString text(1, QChar(kLeftToRightOverride));
        for (const AIVisibleCommandText::Piece& piece : line)
            text += piece.shown;
        cursor.insertText(text);
        lineStarts_.push_back(shownAt);
        lineLengths_.push_back(text.size() - 1);
        shownAt += text.size();
    }
    cursor.endEditBlock();
    text_->moveCursor(QTextCursor::Start);
    // More lines than the box holds scroll whatever the width (every line
    // is a row at least): the bar is there from the start, so the text is
    // laid out once at the width it keeps, not again when the bar appears.
    if (qsizetype(visible_.lines().size()) * lineHeight + 2 * metrics_.padding + 2 * text_->frameWidth() >
        metrics_.maximumHeight)
        text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &AICommandView::relayout);
    connect(text_->verticalScrollBar(), &QScrollBar::valueChanged, this, &AICommandView::updateNote);
    connect(text_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &AICommandView::updateNote);
    relayout();
}

QSize AICommandView::sizeHint() const
{
    return layout()->sizeHint().grownBy(contentsMargins());
}

void AICommandView::relayout()
{
    const int documentHeight = int(std::ceil(text_->document()->size().height())) + 2 * text_->frameWidth();
    const int height = std::clamp(documentHeight, metrics_.minimumHeight, metrics_.maximumHeight);
    if (text_->minimumHeight() != height || text_->maximumHeight() != height)
        text_->setFixedHeight(height);
    updateNote();
}

int AICommandView::documentPosition(qsizetype shown) const
{
    const auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), shown);
    const qsizetype line = std::max<qsizetype>(0, qsizetype(after - lineStarts_.begin()) - 1);
    return int(shown + line + 1);
}

qsizetype AICommandView::shownPosition(int position) const
{
    const QTextBlock block = text_->document()->findBlock(position);
    const int line = std::clamp(block.blockNumber(), 0, int(lineStarts_.size()) - 1);
    if (line < 0)
        return 0;
    const qsizetype inLine = std::clamp<qsizetype>(position - block.position() - 1, 0, lineLengths_[std::size_t(line)]);
    return lineStarts_[std::size_t(line)] + inLine;
}

QList<AICommandView::Row> AICommandView::rowsAt(QPointF offset) const
{
    QList<Row> out;
    const QTextDocument* document = text_->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        const int number = block.blockNumber();
        if (!layout || number >= int(lineStarts_.size()))
            continue;
        const qsizetype lineStart = lineStarts_[std::size_t(number)];
        const QPointF origin = layout->position() + offset;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // The override that opens the line holds no shown position.
            const int from = std::max(0, line.textStart() - 1);
            const int to = std::max(0, line.textStart() + line.textLength() - 1);
            Row row;
            row.rect = QRectF(origin.x() + line.x(), origin.y() + line.y(), line.naturalTextWidth(), line.height());
            row.start = int(lineStart) + from;
            row.length = to - from;
            row.line = number;
            if (i == layout->lineCount() - 1)
                row.lineBreak = int(lineStart + lineLengths_[std::size_t(number)]);
            out.append(row);
        }
    }
    return out;
}

QList<AICommandView::Row> AICommandView::rows() const
{
    return rowsAt(QPointF(-text_->horizontalScrollBar()->value(), -text_->verticalScrollBar()->value()));
}

QList<QRectF> AICommandView::wrapMarksAt(QPointF offset) const
{
    QList<QRectF> marks;
    const QList<Row> all = rowsAt(offset);
    const qreal right = offset.x() + text_->document()->textWidth() - metrics_.padding - kWrapMarkWidth;
    for (int i = 0; i < all.size(); ++i) {
        const Row& row = all[i];
        if (row.lineBreak < 0)
            marks.append(QRectF(right + 1, row.rect.top(), kWrapMarkWidth - 2, row.rect.height()));
        if (i > 0 && all[i - 1].line == row.line)
            marks.append(QRectF(offset.x() + metrics_.padding, row.rect.top(), kWrapIndent - 2, row.rect.height()));
    }
    return marks;
}

QList<QRectF> AICommandView::wrapMarks() const
{
    return wrapMarksAt(QPointF(-text_->horizontalScrollBar()->value(), -text_->verticalScrollBar()->value()));
}

QList<QRectF> AICommandView::markerRects() const
{
    QList<QRectF> out;
    const QPointF offset(-text_->horizontalScrollBar()->value(), -text_->verticalScrollBar()->value());
    for (const auto& [start, end] : visible_.markerRanges()) {
        const int from = documentPosition(start);
        const int to = documentPosition(end);
        const QTextBlock block = text_->document()->findBlock(from);
        const QTextLayout* layout = block.layout();
        if (!layout)
            continue;
        const QPointF origin = layout->position() + offset;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int lineFrom = block.position() + line.textStart();
            const int lineTo = lineFrom + line.textLength();
            const int a = std::max(from, lineFrom);
            const int b = std::min(to, lineTo);
            if (a >= b)
                continue;
            const qreal x1 = line.cursorToX(a - block.position());
            const qreal x2 = line.cursorToX(b - block.position());
            out.append(QRectF(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height()));
        }
    }
    return out;
}

std::pair<int, int> AICommandView::linesInView() const
{
    const QRectF port(text_->viewport()->rect());
    int firstLine = 0;
    int lastLine = 0;
    for (const Row& row : rows()) {
        const QRectF& rect = row.rect;
        if (rect.top() >= port.top() - 0.5 && rect.bottom() <= port.bottom() + 0.5 &&
            rect.left() >= port.left() - 0.5 && rect.right() <= port.right() + 0.5) {
            if (firstLine == 0)
                firstLine = row.line + 1;
            lastLine = row.line + 1;
        }
    }
    return {firstLine, lastLine};
}

namespace {

bool rowSeen(const AICommandView::Row& row, const QBitArray& seen)
{
    bool all = row.lineBreak < 0 || seen.testBit(row.lineBreak);
    for (int p = row.start; all && p < row.start + row.length; ++p)
        all = seen.testBit(p);
    return all;
}

} // namespace

int AICommandView::unseenRowCount() const
{
    int unseen = 0;
    for (const Row& row : rows())
        unseen += rowSeen(row, seen_) ? 0 : 1;
    return unseen;
}

int AICommandView::unseenLineCount() const
{
    int unseen = 0;
    int counted = -1;
    for (const Row& row : rows())
        if (row.line != counted && !rowSeen(row, seen_)) {
            ++unseen;
            counted = row.line;
        }
    return unseen;
}

void AICommandView::setCharactersConfirmed(bool confirmed)
{
    if (confirmCharacters_)
        confirmCharacters_->setChecked(confirmed);
}

void AICommandView::notePainted(const QRegion& onScreen)
{
    if (seenAll_ || onScreen.isEmpty())
        return;
    bool changed = false;
    for (const Row& row : rows()) {
        const QRect rect(QPoint(int(std::floor(row.rect.left())), int(std::floor(row.rect.top()))),
                         QPoint(int(std::ceil(row.rect.left() + std::max<qreal>(row.rect.width(), 1))) - 1,
                                int(std::ceil(row.rect.bottom())) - 1));
        if (!QRegion(rect).subtracted(onScreen).isEmpty())
            continue;
        for (int p = row.start; p < row.start + row.length; ++p)
            if (!seen_.testBit(p)) {
                seen_.setBit(p);
                changed = true;
            }
        if (row.lineBreak >= 0 && !seen_.testBit(row.lineBreak)) {
            seen_.setBit(row.lineBreak);
            changed = true;
        }
    }
    if (!changed)
        return;
    const bool all = seen_.count(true) == seen_.size();
    if (all)
        seenAll_ = true;
    // Not from inside the paint: the note may change its height and the
    // owner enables a button.
    if (notePending_)
        return;
    notePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, all] {
            notePending_ = false;
            updateNote();
            if (all)
                Q_EMIT wholeCommandSeenChanged();
        },
        Qt::QueuedConnection);
}

void AICommandView::updateNote()
{
    const bool overflows = text_->verticalScrollBar()->maximum() > 0 || text_->horizontalScrollBar()->maximum() > 0;
    if (!overflows) {
        note_->hide();
        return;
    }
    // Lines of the command, not rows of the box: a wrapped line is one.
    const auto total = static_cast<long long>(visible_.lines().size());
    const auto [firstLine, lastLine] = linesInView();
    const int unseen = unseenLineCount();
    QString text;
    if (unseen == 0)
        text = localized("共 %@ 行，显示第 %@–%@ 行；已全部看过。", {total, (long long)firstLine, (long long)lastLine});
    else if (confirms_ == Confirms::approval)
        text = localized("共 %@ 行，显示第 %@–%@ 行；还有 %@ 行未看过，看完后才能批准。",
                         {total, (long long)firstLine, (long long)lastLine, (long long)unseen});
    else
        text = localized("共 %@ 行，显示第 %@–%@ 行；还有 %@ 行未看过，看完后才能确认提权。",
                         {total, (long long)firstLine, (long long)lastLine, (long long)unseen});
    note_->setColor(unseen == 0 ? TW::inkSecondary() : TW::warning());
    if (note_->text() != text)
        note_->setText(text);
    note_->show();
}

} // namespace tw
