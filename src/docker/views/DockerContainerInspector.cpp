#include "docker/views/DockerContainerInspector.h"

#include "docker/views/DockerViewStyle.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// A section: its title, then its lines, on a rounded fill.
QWidget* section(const QString& title, const QList<DockerInspectorLine>& lines)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    column->addWidget(new StyledLabel(title, TextStyle::headline));
    for (const DockerInspectorLine& line : lines) {
        if (line.detail) {
            auto* detail = new QWidget;
            auto* stack = new QVBoxLayout(detail);
            stack->setContentsMargins(0, 2, 0, 2);
            stack->setSpacing(4);
            stack->addWidget(new StyledLabel(line.label, TextStyle::caption, TW::systemSecondary()));
            auto* value = new StyledLabel(line.value, TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced));
            value->setWordWrap(true);
            value->makeSelectable();
            value->setObjectName(QStringLiteral("value:") + line.label);
            stack->addWidget(value);
            column->addWidget(detail);
        } else {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(new StyledLabel(line.label, TextStyle::caption, TW::systemSecondary()), 0, Qt::AlignTop);
            layout->addStretch(1);
            auto* value = new StyledLabel(line.value, TextStyle::caption);
            value->setAlignment(Qt::AlignRight | Qt::AlignTop);
            value->setWordWrap(true);
            value->makeSelectable();
            value->setObjectName(QStringLiteral("value:") + line.label);
            layout->addWidget(value, 0, Qt::AlignTop);
            column->addWidget(row);
        }
    }
    auto* surface = new TWInsetSurface(12, TWInsetSurfaceOptions{false, 14});
    surface->setContent(content);
    return surface;
}

} // namespace

DockerContainerInspector::DockerContainerInspector(DockerContainer container, std::optional<DockerContainerStats> stats,
                                                   bool isPerforming, QWidget* parent)
    : QScrollArea(parent), container_(std::move(container))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(18);

    // Header: symbol, name and pill; image; short ID.
    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(9);
    auto* symbol = new QLabel;
    symbol->setPixmap(SymbolImage::pixmap(QStringLiteral("shippingbox.fill"), 18,
                                          TW::positive().resolve(ColorScheme::light), devicePixelRatioF()));
    nameRow->addWidget(symbol, 0, Qt::AlignTop);
    auto* name = new StyledLabel(container_.name, TWFont::style(TextStyle::title3, QFont::DemiBold));
    name->setObjectName(QStringLiteral("dockerInspectorName"));
    name->setWordWrap(true);
    name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
    nameRow->addWidget(name, 1);
    nameRow->addSpacing(8);
    auto* pill = new DockerStatePillView(container_.state);
    pill->setObjectName(QStringLiteral("dockerInspectorPill"));
    nameRow->addWidget(pill, 0, Qt::AlignTop);
    header->addLayout(nameRow);
    auto* image = new StyledLabel(container_.image, TextStyle::callout, TW::systemSecondary());
    image->setWordWrap(true);
    image->makeSelectable();
    header->addWidget(image);
    header->addWidget(new StyledLabel(dockerShortID(container_.id),
                                      TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                      TW::inkTertiary()));
    column->addLayout(header);

    if (isPerforming) {
        performingNote_ = new StyledLabel(QStringLiteral("⋯ ") + localized("正在后台执行 Docker 操作"), TextStyle::callout,
                                          TW::systemSecondary());
        performingNote_->setObjectName(QStringLiteral("dockerPerformingNote"));
        column->addWidget(performingNote_);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    const QList<DockerCommandEntry> entries = dockerInspectorButtons(container_.state);
    for (int i = 0; i < entries.size(); ++i) {
        const DockerCommandEntry entry = entries.at(i);
        const QColor tint = entry.destructive ? TW::critical().resolve(ColorScheme::light)
                                              : TW::ink().resolve(ColorScheme::light);
        auto* button = new QPushButton(QIcon(SymbolImage::pixmap(entry.symbol, 14, tint, devicePixelRatioF())),
                                       entry.title);
        button->setMinimumWidth(10);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setProperty("destructive", entry.destructive);
        button->setEnabled(!isPerforming);
        connect(button, &QPushButton::clicked, this, [this, entry] {
            switch (entry.kind) {
            case DockerCommandEntry::Kind::logs: Q_EMIT logsRequested(); break;
            case DockerCommandEntry::Kind::terminal: Q_EMIT terminalRequested(); break;
            case DockerCommandEntry::Kind::action: Q_EMIT actionRequested(*entry.action, container_); break;
            case DockerCommandEntry::Kind::divider: break;
            }
        });
        buttons_.append(button);
        grid->addWidget(button, i / 2, i % 2);
    }
    column->addLayout(grid);

    column->addWidget(section(localized("实时资源"), dockerLiveResourceLines(stats)));
    column->addWidget(section(localized("容器信息"), dockerContainerInfoLines(container_)));
    column->addStretch(1);
    setWidget(content);
}

bool DockerContainerInspector::showsPerformingNote() const
{
    return performingNote_ != nullptr;
}

} // namespace tw
