#pragma once

// The peers and steps the sync tests between computers share. Each computer
// is the program in a child process with its own keyring, X server, data
// folders and settings (app/vault-support/VaultComputer.h, its sync
// commands in SyncComputerCommands.h); all of them use one fake cloud
// service with the OpenID peer behind it, and, as the servers they save,
// one loopback sshd (listening on 127.0.0.1 and 127.0.0.2: two endpoints of
// one host) and the fake Proxmox VE server, and as their model the fake
// model provider.

#include "app/vault-support/VaultComputer.h"

#include "support/FakeModelProvider.h"
#include "support/FakePVEServer.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace tw::test {

// The state a computer's sync section shows.
struct SyncShown {
    QString phase;
    QString text;
    qint64 uploaded = 0;
    qint64 downloaded = 0;

    static SyncShown parse(const QString& answer)
    {
        return {answer.section(u'|', 0, 0), answer.section(u'|', 1, 1), answer.section(u'|', 2, 2).toLongLong(),
                answer.section(u'|', 3, 3).toLongLong()};
    }
};

inline std::ostream& operator<<(std::ostream& out, const SyncShown& shown)
{
    return out << shown.phase.toStdString() << " \"" << shown.text.toStdString() << "\" up " << shown.uploaded
               << " down " << shown.downloaded;
}

class SyncComputersTest : public VaultComputersTest {
protected:
    static constexpr const char* tokenID = "root@pam!sync";
    static constexpr const char* tokenSecret = "0b6f7d2e-sync-token-secret";
    static constexpr const char* pvePassword = "pve-sync-password";
    static constexpr const char* modelKey = "sk-sync-model-key";
    static constexpr const char* modelReply = "同步后的模型回答。";

    void SetUp() override
    {
        VaultComputersTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        try {
            SshdFixture::Options options;
            options.extraConfig = {QStringLiteral("ListenAddress 127.0.0.2")};
            sshd = std::make_unique<SshdFixture>(options);
        } catch (const std::exception& error) {
            TW_SKIP_MISSING_PEER(std::string("sshd: ") + error.what());
        }
        if (!sshd->hasLoginUser())
            GTEST_SKIP() << "the loopback sshd has no login user (the tests do not run as root)";
        if (auto failure = pve.start())
            TW_SKIP_MISSING_PEER("fake Proxmox VE server: " + failure->toStdString());
        pve.setControl({{"users", {{"root@pam", pvePassword}}},
                        {"tokens", {{tokenID, tokenSecret}}},
                        {"ticketGeneration", 0},
                        {"certificate", "trusted"}});
        if (auto failure = model.start())
            TW_SKIP_MISSING_PEER("fake model provider: " + failure->toStdString());
        model.setControl(Json{{"apiKey", modelKey}, {"turns", {FakeModelProvider::textTurn(QString::fromUtf8(modelReply))}}});
    }

    // Two computers signed in to the account, the vault created through
    // A's window (its kit saved and confirmed) and joined by B through the
    // code both windows show: the data is then open on both. Unless
    // `keepLoops`, the program's 60 s loops are ended (and the passes the
    // unlocks started waited for), so that only the tests' presses of
    // "立即同步" run passes and the counts they show are those of the press.
    void unlockPair(VaultComputer& a, VaultComputer& b, bool keepLoops = false)
    {
        if (!keepLoops) {
            for (VaultComputer* each : {&a, &b}) {
                EXPECT_EQ(must(*each, QStringLiteral("stop-loop")), QStringLiteral("stopped"));
            }
        }
        EXPECT_EQ(must(a, QStringLiteral("open")), QStringLiteral("notCreated|-"));
        EXPECT_EQ(must(a, QStringLiteral("create")), QStringLiteral("creationBackup|-"));
        must(a, QStringLiteral("save-kit ") + a.filePath(QStringLiteral("Tarnwick-Recovery.json")));
        EXPECT_EQ(must(a, QStringLiteral("confirm-kit")), QStringLiteral("unlocked|-"));
        EXPECT_EQ(must(b, QStringLiteral("open")), QStringLiteral("locked|-"));
        EXPECT_EQ(must(b, QStringLiteral("request")), QStringLiteral("pendingUnlock|-"));
        EXPECT_EQ(must(a, QStringLiteral("refresh")), QStringLiteral("unlocked|-"));
        must(a, QStringLiteral("open-request ") + devices.value(&b));
        const QString code = must(b, QStringLiteral("code"));
        EXPECT_EQ(must(a, QStringLiteral("refresh")), QStringLiteral("unlocked|-"));
        EXPECT_EQ(must(a, QStringLiteral("approve ") + devices.value(&b) + u' ' + code),
                  QStringLiteral("approved"));
        EXPECT_EQ(must(b, QStringLiteral("unlock")), QStringLiteral("unlocked|-"));
        for (VaultComputer* each : {&a, &b}) {
            must(*each, QStringLiteral("trust ") + pve.authorityCertificatePath());
            must(*each, QStringLiteral("trust ") + model.authorityCertificatePath());
        }
        // Each unlock started a pass of its own: it ends before the test's
        // steps, so that the counts a press shows are those of the press.
        if (!keepLoops) {
            for (VaultComputer* each : {&a, &b})
                EXPECT_EQ(must(*each, QStringLiteral("stop-loop")), QStringLiteral("stopped"));
        }
    }

    // "立即同步", waited for.
    SyncShown sync(VaultComputer& computer) { return SyncShown::parse(must(computer, QStringLiteral("sync"))); }

    // A pass that completed.
    SyncShown synced(VaultComputer& computer)
    {
        const SyncShown shown = sync(computer);
        EXPECT_EQ(shown.phase, QStringLiteral("synced")) << computer.name().toStdString() << ": " << shown;
        return shown;
    }

    // The saved servers, by name.
    QJsonObject servers(VaultComputer& computer)
    {
        QJsonObject byName;
        for (const QJsonValue& each : QJsonDocument::fromJson(must(computer, QStringLiteral("servers")).toUtf8()).array())
            byName.insert(each.toObject().value(QStringLiteral("name")).toString(), each);
        return byName;
    }
    static std::string text(const QJsonObject& value)
    {
        return QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
    }
    QJsonArray serverList(VaultComputer& computer)
    {
        return QJsonDocument::fromJson(must(computer, QStringLiteral("servers")).toUtf8()).array();
    }

    QString sshAt(const char* host) const
    {
        return QString::fromLatin1(host) + u' ' + QString::number(sshd->port()) + u' ' + sshd->username() + u' '
            + sshd->password();
    }
    QString pveAt() const { return pve.host() + u' ' + QString::number(pve.port()); }

    std::unique_ptr<SshdFixture> sshd;
    FakePVEServer pve;
    FakeModelProvider model;
};

} // namespace tw::test
