#include "ai/views/AIModelSettingsSection.h"

#include "ai/models/AIModelConnectionError.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/views/OfficialModelOption.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include <cmath>

namespace tw {

namespace {

constexpr int fieldWidth = 320;

// The raw text of the interface, the picker's tag.
QString protocolTag(LLMProtocol protocol)
{
    switch (protocol) {
    case LLMProtocol::responses:
        return QStringLiteral("responses");
    case LLMProtocol::chatCompletions:
        return QStringLiteral("chatCompletions");
    case LLMProtocol::anthropicMessages:
        return QStringLiteral("anthropicMessages");
    }
    return {};
}

std::optional<LLMProtocol> protocolOfTag(const QString& tag)
{
    for (const LLMProtocol protocol : {LLMProtocol::responses, LLMProtocol::chatCompletions,
                                       LLMProtocol::anthropicMessages})
        if (protocolTag(protocol) == tag)
            return protocol;
    return std::nullopt;
}

QString trimmedText(const QString& text)
{
    // White space and line breaks at both ends.
    return text.trimmed();
}

StyledLabel* makeNote(const QString& text, const char* objectName)
{
    auto* note = new StyledLabel(text, TextStyle::caption, TW::inkSecondary());
    note->setObjectName(QString::fromLatin1(objectName));
    note->setWordWrap(true);
    return note;
}

QLineEdit* makeField(const QString& accessibleName, const char* objectName)
{
    auto* field = new QLineEdit;
    field->setObjectName(QString::fromLatin1(objectName));
    field->setAccessibleName(accessibleName);
    field->setMinimumWidth(fieldWidth);
    field->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return field;
}

// The disclosure row of the advanced settings: a chevron (right while
// collapsed, down while expanded) and the title.
class DisclosureButton : public QAbstractButton {
public:
    explicit DisclosureButton(const QString& title)
    {
        setText(title);
        setAccessibleName(title);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(TWFont::system(13));
        return QSize(int(std::ceil(metrics.horizontalAdvance(text()) + 24)), int(std::ceil(metrics.height())) + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QRectF box(rect());
        const double side = 12;
        SymbolImage::paint(painter, QRectF(box.left(), box.center().y() - side / 2, side, side),
                           isChecked() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                           TW::inkSecondary().resolve(scheme));
        painter.setFont(TWFont::system(13));
        painter.setPen(TW::ink().resolve(scheme));
        painter.drawText(box.adjusted(side + 8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(TW::accent().resolve(scheme), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 5, 5);
        }
    }
};

} // namespace

AIModelSettingsSection::AIModelSettingsSection(AIModelSettingsStore& settings, AIModelSettingsForm& form,
                                               QWidget* owner)
    : QObject(owner), settings_(settings), owner_(owner),
      endpointText_(defaultEndpoint(AIModelProvider::deepseek))
{
    setObjectName(QStringLiteral("aiModelSettingsSection"));
    buildOfficialGroup(form);
    buildDeviceGroup(form);
    buildProfileGroup(form);

    connect(&settings_, &AIModelSettingsStore::profilesChanged, this, &AIModelSettingsSection::showStore);
    connect(&settings_, &AIModelSettingsStore::activeIDChanged, this, &AIModelSettingsSection::showStore);
    connect(&settings_, &AIModelSettingsStore::loadErrorChanged, this, &AIModelSettingsSection::showStore);
    connect(&settings_, &AIModelSettingsStore::automaticDeviceReadsChanged, this, &AIModelSettingsSection::showStore);

    showForm();
    showStore();
    showBusy();
    if (owner_) {
        owner_->installEventFilter(this);
        if (owner_->isVisible()) {
            loaded_ = true;
            loadActiveProfile();
        }
    }
}

AIModelSettingsSection::~AIModelSettingsSection()
{
    saveWork_.cancel();
    deleteWork_.cancel();
    if (deleteConfirmation_)
        deleteConfirmation_->close();
}

bool AIModelSettingsSection::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == owner_ && event->type() == QEvent::Show && !loaded_) {
        loaded_ = true;
        loadActiveProfile();
    }
    return QObject::eventFilter(watched, event);
}

void AIModelSettingsSection::buildOfficialGroup(AIModelSettingsForm& form)
{
    form.beginGroup(localized("Tarnwick 官方 AI"));
    QPointer<AIModelSettingsSection> self(this);
    official_ = new OfficialModelOption(settings_, [self] {
        if (self)
            self->loadActiveProfile();
    });
    form.addWidget(official_);
}

void AIModelSettingsSection::buildDeviceGroup(AIModelSettingsForm& form)
{
    form.beginGroup(localized("设备访问"));
    deviceReads_ = new TWSwitch(localized("自动进行设备只读检查"));
    deviceReads_->setObjectName(QStringLiteral("automaticDeviceReadsSwitch"));
    connect(deviceReads_, &TWSwitch::switched, this, [this](bool on) { settings_.setAutomaticDeviceReads(on); });
    form.addRow(localized("自动进行设备只读检查"), deviceReads_);
    form.addWidget(makeNote(
        localized("选定设备后，助手可按问题通过本机 SSH/PVE 读取实时状态、进程、服务及限定日志。知识问题无需采集；关闭后读取前确认范围。"
                  "AI 可自拟 SSH 命令，按输入栏所选权限自动执行或请求批准；sudo 提权须本地确认，密码与凭据留在本机。"
                  "首次使用未验证模型时会发送少量无设备资料的工具连接测试。"),
        "deviceReadsNote"));
}

void AIModelSettingsSection::buildProfileGroup(AIModelSettingsForm& form)
{
    form.beginGroup(localized("自带 API Key"));

    loadErrorLabel_ = new StyledLabel(QString(), TextStyle::caption, TW::warning());
    loadErrorLabel_->setObjectName(QStringLiteral("modelLoadError"));
    loadErrorLabel_->setWordWrap(true);
    loadErrorRow_ = form.addWidget(loadErrorLabel_);

    profilePicker_ = new TWPicker(localized("配置"));
    profilePicker_->setObjectName(QStringLiteral("modelProfilePicker"));
    connect(profilePicker_, &TWPicker::rowChosen, this, &AIModelSettingsSection::chooseProfile);
    form.addRow(localized("配置"), profilePicker_);

    nameField_ = makeField(localized("配置名称"), "modelNameField");
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) { name_ = text; });
    form.addRow(localized("配置名称"), nameField_);

    providerPicker_ = new TWPicker(localized("提供方"));
    providerPicker_->setObjectName(QStringLiteral("modelProviderPicker"));
    for (const AIModelProvider provider : allAIModelProviders)
        providerPicker_->addRow(title(provider), rawValue(provider));
    connect(providerPicker_, &TWPicker::rowChosen, this, &AIModelSettingsSection::chooseProvider);
    form.addRow(localized("提供方"), providerPicker_);

    endpointField_ = makeField(localized("HTTPS 地址"), "modelEndpointField");
    endpointField_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    connect(endpointField_, &QLineEdit::textEdited, this, &AIModelSettingsSection::editEndpoint);
    form.addRow(localized("HTTPS 地址"), endpointField_);

    modelField_ = makeField(localized("模型"), "modelIDField");
    connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_ = text;
        showBusy();
    });
    form.addRow(localized("模型"), modelField_);
    form.addWidget(makeNote(localized("填写服务支持的模型 ID；自定义协议组合需验证。"), "modelNote"));

    auto* disclosure = new DisclosureButton(localized("高级连接设置"));
    disclosure->setObjectName(QStringLiteral("advancedConnectionToggle"));
    advancedToggle_ = disclosure;
    connect(disclosure, &QAbstractButton::toggled, this, &AIModelSettingsSection::setShowsAdvanced);
    form.addWidget(disclosure);

    protocolPicker_ = new TWPicker(localized("API 协议"));
    protocolPicker_->setObjectName(QStringLiteral("modelProtocolPicker"));
    // The interfaces' own names, the same in every language.
    protocolPicker_->addRow(QStringLiteral("Responses"), protocolTag(LLMProtocol::responses));
    protocolPicker_->addRow(QStringLiteral("Chat Completions"), protocolTag(LLMProtocol::chatCompletions));
    protocolPicker_->addRow(QStringLiteral("Messages"), protocolTag(LLMProtocol::anthropicMessages));
    connect(protocolPicker_, &TWPicker::rowChosen, this, [this](const QVariant& tag) {
        if (const std::optional<LLMProtocol> protocol = protocolOfTag(tag.toString()))
            apiProtocol_ = *protocol;
    });
    protocolRow_ = form.addRow(localized("API 协议"), protocolPicker_);

    routePicker_ = new TWPicker(localized("连接方式"));
    routePicker_->setObjectName(QStringLiteral("modelRoutePicker"));
    for (const AIModelNetworkRoute route : allAIModelNetworkRoutes)
        routePicker_->addRow(title(route), rawValue(route));
    connect(routePicker_, &TWPicker::rowChosen, this, [this](const QVariant& tag) {
        if (const std::optional<AIModelNetworkRoute> route = aiModelNetworkRoute(tag.toString()))
            networkRoute_ = *route;
    });
    routeRow_ = form.addRow(localized("连接方式"), routePicker_);
    advancedNoteRow_ = form.addWidget(makeNote(localized("只影响模型请求；直接连接仍使用 HTTPS 验证。"), "advancedNote"));

    keyField_ = makeField(QStringLiteral("API Key"), "modelKeyField");
    keyField_->setEchoMode(QLineEdit::Password);
    keyField_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(keyField_, &QLineEdit::textEdited, this, &AIModelSettingsSection::editKey);
    form.addRow(QStringLiteral("API Key"), keyField_);
    form.addWidget(makeNote(localized("Key 仅保存在本机钥匙串。修改提供方或地址须重新输入 Key；验证仅向所选服务发送少量测试请求，不包含设备资料。"),
                            "modelKeyNote"));

    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("modelButtonRow"));
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(10);
    testButton_ = new TWPillButton(localized("测试连接并保存"), {.role = TWPillRole::primary, .compact = true});
    testButton_->setObjectName(QStringLiteral("modelTestButton"));
    connect(testButton_, &QAbstractButton::clicked, this, &AIModelSettingsSection::testAndSave);
    deleteButton_ = new TWPillButton(localized("删除配置"), {.role = TWPillRole::destructive, .compact = true});
    deleteButton_->setObjectName(QStringLiteral("modelDeleteButton"));
    connect(deleteButton_, &QAbstractButton::clicked, this, &AIModelSettingsSection::confirmDeletion);
    buttonLayout->addWidget(testButton_, 0, Qt::AlignVCenter);
    buttonLayout->addWidget(deleteButton_, 0, Qt::AlignVCenter);
    buttonLayout->addStretch(1);
    form.addWidget(buttons);

    statusLabel_ = makeNote(QString(), "modelStatusLine");
    statusRow_ = form.addWidget(statusLabel_);
}

QString AIModelSettingsSection::capabilityText() const
{
    const std::optional<AIModelConfiguration> active = settings_.activeConfiguration();
    if (!active)
        return localized("未验证");
    return title(active->effectiveToolCapability());
}

QString AIModelSettingsSection::statusLineText() const
{
    if (statusMessage_)
        return *statusMessage_;
    if (profileID_)
        return localized("文字连接已验证；工具能力：%@", {capabilityText()});
    return {};
}

void AIModelSettingsSection::loadActiveProfile()
{
    const std::optional<AIModelConfiguration> active = settings_.activeConfiguration();
    if (!active || TarnwickOfficialModel::isOfficialEndpoint(*active)) {
        profileID_.reset();
        name_.clear();
        model_.clear();
        keyDraft_ = {};
    } else {
        profileID_ = active->id;
        provider_ = aiModelProvider(active->provider).value_or(AIModelProvider::custom);
        endpointText_ = active->endpoint.text();
        apiProtocol_ = active->effectiveProtocol();
        model_ = active->model;
        name_ = active->displayName();
        networkRoute_ = active->effectiveNetworkRoute();
        keyDraft_ = {};
    }
    showForm();
}

void AIModelSettingsSection::chooseProfile(const QVariant& tag)
{
    // What the status line said was about the profile shown before.
    statusMessage_.reset();
    const QUuid id(tag.toString());
    if (id.isNull()) {
        profileID_.reset();
        name_.clear();
        model_.clear();
        keyDraft_ = {};
        showForm();
        return;
    }
    profileID_ = id;
    try {
        settings_.selectProfile(id);
    } catch (const std::exception& error) {
        // The store keeps the profile it had stored as the active one; the
        // form shows that one and says why.
        statusMessage_ = userMessageOf(error);
    }
    loadActiveProfile();
}

void AIModelSettingsSection::chooseProvider(const QVariant& tag)
{
    const std::optional<AIModelProvider> provider = aiModelProvider(tag.toString());
    if (!provider)
        return;
    provider_ = *provider;
    endpointText_ = defaultEndpoint(*provider);
    apiProtocol_ = tw::apiProtocol(*provider);
    keyDraft_ = {};
    showForm();
}

void AIModelSettingsSection::editEndpoint(const QString& text)
{
    endpointText_ = text;
    keyDraft_ = {};
    keyField_->clear();
    showBusy();
}

void AIModelSettingsSection::editKey(const QString& text)
{
    keyDraft_.text = text;
    keyDraft_.provider = rawValue(provider_);
    keyDraft_.endpoint = AIModelEndpoint::fromText(trimmedText(endpointText_));
}

void AIModelSettingsSection::setShowsAdvanced(bool shows)
{
    showsAdvanced_ = shows;
    protocolRow_->setVisible(shows);
    routeRow_->setVisible(shows);
    advancedNoteRow_->setVisible(shows);
}

void AIModelSettingsSection::testAndSave()
{
    if (busy_)
        return;
    const std::optional<AIModelEndpoint> endpoint = AIModelEndpoint::fromText(trimmedText(endpointText_));
    if (!endpoint) {
        statusMessage_ = AIModelConnectionError::invalidConfiguration().errorDescription();
        showStatus();
        revealStatus();
        Q_EMIT actionFinished();
        return;
    }
    AIModelConfiguration configuration;
    configuration.id = profileID_.value_or(QUuid::createUuid());
    configuration.provider = rawValue(provider_);
    configuration.endpoint = *endpoint;
    configuration.model = trimmedText(model_);
    configuration.networkRoute = networkRoute_;
    configuration.name = trimmedText(name_);
    configuration.apiProtocol = apiProtocol_;

    busy_ = true;
    showBusy();

    AIModelSettingsStore* store = &settings_;
    const AIModelKeyDraft draft = keyDraft_;
    const std::optional<QUuid> editing = profileID_;
    // Once begun the store's operation runs to its end (the key filed and
    // the profile stored go together); closing the page drops the outcome.
    saveWork_.start(
        uncancellable([store, draft, editing, configuration]() -> QCoro::Task<QUuid> {
            const std::optional<QString> typed = draft.key(configuration);
            if (typed) {
                QCoro::Task<> saving = store->saveVerified(configuration, *typed);
                co_await std::move(saving);
                co_return configuration.id;
            }
            // No key typed: the stored key of the profile being edited may
            // be used again, as long as it still goes to the same provider
            // and address.
            const std::optional<AIModelConfiguration> active = store->activeConfiguration();
            if (!active || !editing || active->id != *editing || active->provider != configuration.provider ||
                !(active->endpoint == configuration.endpoint))
                throw AIModelConnectionError::missingKey();
            QCoro::Task<std::optional<QString>> reading = store->activeCredentials();
            const std::optional<QString> stored = co_await std::move(reading);
            if (!stored)
                throw AIModelConnectionError::missingKey();
            QCoro::Task<> saving = store->saveVerified(configuration, *stored);
            co_await std::move(saving);
            co_return configuration.id;
        }),
        [this](QUuid id) { finishSave(id); }, [this](const std::exception& error) { failSave(error); });
}

void AIModelSettingsSection::finishSave(const QUuid& id)
{
    profileID_ = id;
    keyDraft_ = {};
    statusMessage_ = localized("文字连接已验证，配置已保存。工具能力：%@。", {capabilityText()});
    busy_ = false;
    keyField_->clear();
    showStore();
    showBusy();
    revealStatus();
    Q_EMIT actionFinished();
}

void AIModelSettingsSection::failSave(const std::exception& error)
{
    statusMessage_ = localized("未保存：%@", {userMessageOf(error)});
    busy_ = false;
    showBusy();
    showStatus();
    revealStatus();
    Q_EMIT actionFinished();
}

void AIModelSettingsSection::revealStatus()
{
    // The outcome of the test stands under the buttons: the page scrolls so
    // that it is in view, once the line has its height.
    QPointer<StyledLabel> status = statusLabel_;
    QTimer::singleShot(0, this, [status] {
        if (!status || !status->isVisible())
            return;
        for (QWidget* parent = status->parentWidget(); parent; parent = parent->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(parent)) {
                if (QWidget* content = area->widget())
                    if (QLayout* layout = content->layout())
                        layout->activate();
                area->ensureWidgetVisible(status, 0, 24);
                return;
            }
    });
}

void AIModelSettingsSection::confirmDeletion()
{
    if (busy_ || !profileID_)
        return;
    if (deleteConfirmation_)
        deleteConfirmation_->close();
    // The title goes in the box's text so that it shows on every desktop.
    const QString title = localized("删除 AI 模型配置？");
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton,
                                owner_ ? owner_->window() : nullptr);
    box->setInformativeText(localized("本机对话历史会保留；删除后无法继续发送，直到重新配置模型。"));
    box->setObjectName(QStringLiteral("modelDeleteConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(localized("删除配置和 Key"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    QPushButton* cancel = box->addButton(localized("取消"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<AIModelSettingsSection> self(this);
    connect(box, &QMessageBox::buttonClicked, this, [self, remove](QAbstractButton* clicked) {
        if (self && clicked == remove)
            self->deleteSelectedProfile();
    });
    deleteConfirmation_ = box;
    box->open();
}

void AIModelSettingsSection::deleteSelectedProfile()
{
    const auto deleted = [this] {
        loadActiveProfile();
        keyDraft_ = {};
        statusMessage_ = localized("模型配置已删除。");
        showForm();
        Q_EMIT actionFinished();
    };
    if (!profileID_) {
        deleted();
        return;
    }
    AIModelSettingsStore* store = &settings_;
    const QUuid id = *profileID_;
    // The key and the profile go together once begun; closing the page only
    // drops the outcome.
    deleteWork_.start(
        uncancellable([store, id]() -> QCoro::Task<void> {
            QCoro::Task<> deleting = store->deleteProfile(id);
            co_await std::move(deleting);
        }),
        deleted,
        [this](const std::exception& error) {
            statusMessage_ = localized("删除失败：%@", {userMessageOf(error)});
            showStatus();
            Q_EMIT actionFinished();
        });
}

void AIModelSettingsSection::showForm()
{
    nameField_->setText(name_);
    providerPicker_->setCurrentTag(rawValue(provider_));
    endpointField_->setText(endpointText_);
    modelField_->setText(model_);
    protocolPicker_->setCurrentTag(protocolTag(apiProtocol_));
    routePicker_->setCurrentTag(rawValue(networkRoute_));
    keyField_->setText(keyDraft_.text);
    setShowsAdvanced(showsAdvanced_);
    advancedToggle_->setChecked(showsAdvanced_);
    profilePicker_->setCurrentTag(profileID_ ? profileID_->toString(QUuid::WithoutBraces) : QString());
    showBusy();
    showStatus();
}

void AIModelSettingsSection::showStore()
{
    const std::optional<QString>& error = settings_.loadError();
    loadErrorLabel_->setText(error.value_or(QString()));
    loadErrorRow_->setVisible(error.has_value());

    for (QAction* row : profilePicker_->rows())
        delete row;
    profilePicker_->addRow(localized("添加模型…"), QString());
    for (const AIModelConfiguration& profile : settings_.profiles()) {
        if (TarnwickOfficialModel::isOfficialEndpoint(profile))
            continue;
        profilePicker_->addRow(profile.displayName(), profile.id.toString(QUuid::WithoutBraces));
    }
    profilePicker_->setCurrentTag(profileID_ ? profileID_->toString(QUuid::WithoutBraces) : QString());
    profilePicker_->updateGeometry();

    deviceReads_->setOn(settings_.automaticDeviceReads());
    showStatus();
}

void AIModelSettingsSection::showBusy()
{
    testButton_->setText(busy_ ? localized("正在验证…") : localized("测试连接并保存"));
    testButton_->setEnabled(!busy_ && !endpointText_.isEmpty() && !model_.isEmpty());
    testButton_->updateGeometry();
    profilePicker_->setEnabled(!busy_);
    deleteButton_->setVisible(profileID_.has_value());
    deleteButton_->setEnabled(!busy_);
}

void AIModelSettingsSection::showStatus()
{
    const QString text = statusLineText();
    statusLabel_->setText(text);
    statusRow_->setVisible(!text.isEmpty());
}

} // namespace tw
