#pragma once

// The consent to the device reads a model turn asked for: the question that
// is waiting, and the exact devices of the pending request's grant, in the
// grant's order (each with its title and its stable identifier), before the
// user grants them with "授权并继续". The button is off while a turn runs
// (setWorking), so no grant is confirmed during one. "取消" and every other
// way of closing the sheet leave the request pending; a confirmation hands
// the displayed request over after the sheet closed. The workspace grants it
// by its identifier, so a request replaced meanwhile is refused there.
//
// The devices are a list model in a list view with a painted delegate, two
// lines a row: the grant may name as many devices as the user selected.

#include "ai/conversations/turn/AIOpsTurnRecords.h"
#include "design/views/SheetControls.h"
#include "foundation/KeyedListModel.h"

#include <QLabel>
#include <QListView>
#include <QPointer>

#include <functional>
#include <optional>

namespace tw {

// One device of the grant as the sheet lists it.
struct AIReadScopeRow {
    QString title;
    // Unique within a grant; the row's key.
    QString stableID;

    friend bool operator==(const AIReadScopeRow&, const AIReadScopeRow&) = default;
};

class AIReadScopeListModel : public KeyedListModel<AIReadScopeRow, QString> {
    Q_OBJECT
public:
    enum Role { titleRole = Qt::UserRole + 1, stableIDRole };
    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    QString keyOf(const AIReadScopeRow& row) const override { return row.stableID; }
};

class AIReadScopeConsentSheet : public SheetDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onCancel;
        std::function<void(const AIOpsAccessRequest& request)> onAuthorize;
    };
    // The title of a device's reference (the workspace's resourceTitle).
    using ResourceTitle = std::function<QString(const AIAssetReference& reference)>;

    static constexpr QSize sheetSize{530, 440};

    AIReadScopeConsentSheet(AIOpsAccessRequest request, const ResourceTitle& resourceTitle, Actions actions,
                            QWidget* parent = nullptr);

    // Whether a turn is running; "授权并继续" is off while it is.
    void setWorking(bool working);

    const AIOpsAccessRequest& request() const { return request_; }
    QLabel* promptLabel() const { return prompt_; }
    QListView* deviceList() const { return devices_; }
    AIReadScopeListModel* deviceModel() const { return model_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    QAbstractButton* authorizeButton() const { return authorize_; }

protected:
    void done(int result) override;

private:
    AIOpsAccessRequest request_;
    Actions actions_;
    QPointer<QLabel> prompt_;
    QPointer<QListView> devices_;
    AIReadScopeListModel* model_ = nullptr;
    QPointer<QAbstractButton> cancel_;
    QPointer<QAbstractButton> authorize_;
    bool authorized_ = false;
    bool finished_ = false;
};

} // namespace tw
