/*
 * Builds the pieces a credential sheet is assembled from and opens its certificate alert. Sections
 * and captions are created without a parent, so the caller's layout takes ownership when it places
 * them. The error section is an ordinary section with one custom row, so it lines up with the rest
 * of the form. What the operator chooses in the footer or the alert comes back through callbacks
 * bound to the lifetime of the sheet or the parent widget.
 */
#include "pve/views/PVESheetControls.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

QGroupBox* sheetSection(const QString& title)
{
    auto* box = new QGroupBox(title);
    auto* layout = new QFormLayout(box);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    layout->setSpacing(8);
    return box;
}

// The cast is unchecked: pass only a group made by sheetSection, which installs the QFormLayout
// this relies on.
QFormLayout* sheetForm(QGroupBox* section)
{
    return static_cast<QFormLayout*>(section->layout());
}

StyledLabel* sheetCaption(const QString& text)
{
    auto* label = new StyledLabel(text, TextStyle::caption, TW::inkSecondary());
    label->setWordWrap(true);
    return label;
}

QGroupBox* sheetErrorSection(QWidget* sheet, StyledLabel*& label)
{
    QGroupBox* section = sheetSection(QString());
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* symbol = new QLabel;
    // The symbol is rendered to a pixmap here, for the colour scheme and pixel ratio the sheet has
    // at this moment.
    symbol->setPixmap(SymbolImage::pixmap(QStringLiteral("exclamationmark.triangle.fill"),
                                          SymbolImage::boxSide(TWFont::size(TextStyle::callout)),
                                          TW::critical().resolve(colorSchemeOf(sheet)), sheet->devicePixelRatioF()));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    label = new StyledLabel(QString(), TextStyle::callout, TW::critical());
    label->setObjectName(QStringLiteral("error"));
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    sheetForm(section)->addRow(row);
    return section;
}

TWPillButton* addSheetFooter(SheetDialog* sheet, QVBoxLayout* outer, std::function<void()> cancel,
                             std::function<void()> primary)
{
    outer->addWidget(new SheetDivider);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    auto* cancelButton = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true});
    cancelButton->setObjectName(QStringLiteral("cancel"));
    // With the sheet as context object, the connection ends when the sheet is destroyed, so the
    // callback may capture the sheet.
    QObject::connect(cancelButton, &QAbstractButton::clicked, sheet, std::move(cancel));
    footer->addWidget(cancelButton);
    footer->addStretch(1);
    auto* primaryButton = new TWPillButton(QString(), {.role = TWPillRole::primary, .compact = true});
    primaryButton->setObjectName(QStringLiteral("primary"));
    QObject::connect(primaryButton, &QAbstractButton::clicked, sheet, std::move(primary));
    footer->addWidget(primaryButton);
    sheet->setPrimaryButton(primaryButton);
    outer->addLayout(footer);
    return primaryButton;
}

QMessageBox* presentPVECertificateConfirmation(QWidget* parent, const PVECertificateChallenge& challenge,
                                               std::function<void(bool confirmed)> finished)
{
    auto* alert = new QMessageBox(QMessageBox::Warning, localized("核对 PVE 证书指纹"), challenge.message(),
                                  QMessageBox::NoButton, parent);
    alert->setObjectName(QStringLiteral("certificateConfirmation"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto* confirm = alert->addButton(localized("确认此指纹并继续"), QMessageBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("confirmCertificate"));
    auto* decline = alert->addButton(localized("取消"), QMessageBox::RejectRole);
    decline->setObjectName(QStringLiteral("declineCertificate"));
    alert->setDefaultButton(decline);
    alert->setEscapeButton(decline);
    // The clicked button is compared, not the result code, because QMessageBox gives custom
    // buttons an opaque result. If `parent` is destroyed first, `finished` does not run.
    QObject::connect(alert, &QMessageBox::finished, parent, [alert, confirm, finished = std::move(finished)] {
        finished(alert->clickedButton() == confirm);
    });
    // open() returns at once, so the caller gets the alert while it is still showing; the pointer
    // must not be used after it closes.
    alert->open();
    return alert;
}

} // namespace tw
