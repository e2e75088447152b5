// The official web console's certificate checks against the fake Proxmox VE
// server, with a certificate that the web engine accepts without reporting
// an error, as it does one a trusted authority signed: the engine is started
// (once, by this program's only suite, before any web view) with the public
// key of the fake's certificate "trusted" on its list of accepted keys. Such
// a certificate reaches none of the engine's error callbacks, so only the
// program's own checks stand between it and the signed-in page.

#include "foundation/SettingsStore.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/views/DesktopPVEConsoleView.h"
#include "support/FakePVEServer.h"
#include "support/ManualTimers.h"
#include "support/TestSupport.h"

#include <QWebEnginePage>

#include <gtest/gtest.h>

namespace tw {
namespace {

using LoadKind = DesktopPVEConsoleLoadState::Kind;

const char* const consolePage = R"HTML(<!DOCTYPE html>
<html><head><title>console</title></head><body><canvas id="noVNC_canvas"></canvas></body></html>)HTML";
const QString refusal = QStringLiteral("PVE 服务器证书与已信任的证书不一致，已拒绝打开控制台。");

class DesktopPVEConsoleCertificates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new test::FakePVEServer;
        if (auto failure = server->start()) {
            startFailure = *failure;
            delete server;
            server = nullptr;
            return;
        }
        // Read when the engine starts, which no test of this program has
        // done yet.
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                QByteArrayLiteral("--ignore-certificate-errors-spki-list=") + server->trustedPublicKeyHash().toLatin1());
        server->trustAuthority();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        serve("primary");
        session.id = QUuid::createUuid();
        session.url = QUrl(QStringLiteral("https://127.0.0.1:%1/?console=kvm&novnc=1&vmid=101&node=pve1")
                               .arg(server->port()));
        session.cookieValue = QStringLiteral("PVE:root@pam:65F0::c2ln");
        session.csrfToken = QStringLiteral("65F0:token");
        session.expectedHost = QStringLiteral("127.0.0.1");
        session.isGraphical = true;
    }

    void serve(const char* certificate)
    {
        server->setControl({{"certificate", certificate},
                            {"responses",
                             {{"GET /", {{"status", 200}, {"body", consolePage}, {"contentType", "text/html"}}}}}});
    }

    std::unique_ptr<DesktopPVEConsoleView> open(const PVECertificateTrustStore& pins)
    {
        auto view = std::make_unique<DesktopPVEConsoleView>(
            session, QStringLiteral("web"), QStringLiteral("pve1 · VM 101"), pins,
            DesktopPVEConsoleWebView::pinnedCertificateCheck(pins), timers.scheduler());
        view->resize(1000, 700);
        view->show();
        return view;
    }

    size_t pageRequests() const
    {
        size_t count = 0;
        for (const Json& request : server->requests())
            if (request.value("path", "") == "/")
                ++count;
        return count;
    }

    static inline test::FakePVEServer* server = nullptr;
    static inline QString startFailure;
    PVEWebConsoleSession session;
    test::ManualTimers timers;
};

// The engine accepts the certificate "trusted" without an error; the page is
// loaded only when it is the pinned one, with self-signed certificates
// allowed or not.
TEST_F(DesktopPVEConsoleCertificates, APageIsLoadedOnlyFromThePinnedCertificate)
{
    struct Case {
        const char* name;
        bool allowInsecureTLS;
        bool pinnedTrusted;  // else the pin is the self-signed "primary"
        LoadKind outcome;
    };
    const Case cases[] = {
        {"system trust, its pin", false, true, LoadKind::ready},
        {"system trust, another pin", false, false, LoadKind::failed},
        {"self-signed allowed, its pin", true, true, LoadKind::ready},
        {"self-signed allowed, another pin", true, false, LoadKind::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve("trusted");
        server->clearRequests();
        const auto settings = test::makeTemporarySettings();
        PVECertificateTrustStore pins{*settings};
        pins.pin(c.pinnedTrusted ? server->trustedFingerprint() : server->primaryFingerprint(), server->authority());
        session.allowInsecureTLS = c.allowInsecureTLS;
        auto view = open(pins);
        ASSERT_TRUE(test::waitUntil([&] { return view->state().kind != LoadKind::loading; }, 30000));
        EXPECT_EQ(view->state().kind, c.outcome) << view->state().message.toStdString();
        if (c.outcome == LoadKind::ready) {
            EXPECT_EQ(pageRequests(), 1u);
        } else {
            EXPECT_EQ(view->state().message, refusal);
            EXPECT_TRUE(test::holdsFor([&] { return pageRequests() == 0; }, 500)) << "the page was never asked for";
        }
    }
}

// A page that was loaded from the pinned certificate starts a new load
// itself after the server changed to a certificate the engine accepts: the
// load waits for the certificate check, which refuses it; the server gets no
// second request and the window no longer shows its page.
TEST_F(DesktopPVEConsoleCertificates, ThePagesOwnLoadsAreCheckedToo)
{
    const auto settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    pins.pin(server->primaryFingerprint(), server->authority());
    session.allowInsecureTLS = true;
    server->clearRequests();
    auto view = open(pins);
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind != LoadKind::loading; }, 30000));
    ASSERT_EQ(view->state().kind, LoadKind::ready) << view->state().message.toStdString();
    ASSERT_EQ(pageRequests(), 1u);

    serve("trusted");
    QWebEnginePage* page = view->webView()->page();
    page->runJavaScript(QStringLiteral("window.location.reload();"));
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind == LoadKind::failed; }, 30000))
        << static_cast<int>(view->state().kind);
    EXPECT_EQ(view->state().message, refusal);
    EXPECT_TRUE(test::holdsFor([&] { return pageRequests() == 1; }, 1000)) << pageRequests();
    EXPECT_TRUE(test::waitUntil([&] { return page->url() == QUrl(QStringLiteral("about:blank")); }))
        << page->url().toString().toStdString();

    // Back on the pinned certificate, a retry loads the page again.
    serve("primary");
    view->reload();
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind != LoadKind::loading; }, 30000));
    EXPECT_EQ(view->state().kind, LoadKind::ready) << view->state().message.toStdString();
    EXPECT_EQ(pageRequests(), 2u);
}

} // namespace
} // namespace tw
