// The official web console against the fake Proxmox VE server, which serves
// a console page with the elements the helper drives and a sandboxed frame
// of another origin.

#include "pve/integration/PVEFakeServerSuite.h"
#include "foundation/SettingsStore.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/views/DesktopPVEConsoleView.h"
#include "support/ManualTimers.h"
#include "support/TestSupport.h"

#include <QWebEnginePage>

#include <gtest/gtest.h>

using namespace tw;
using LoadKind = DesktopPVEConsoleLoadState::Kind;

namespace {

// The head script copies the token the moment it runs, so a token set after the page's own scripts
// start would show up as null. The message listener is registered there too, before the frame in
// the body can post its report. The frame is sandboxed without allow-same-origin and so has an
// opaque origin, which reads as "null". Inside srcdoc the && has to be written as entities, which
// the HTML parser turns back.
const char* const consolePage = R"HTML(<!DOCTYPE html>
<html><head><script>
window.tokenAtStart = (window.PVE && window.PVE.CSRFPreventionToken) || null;
window.addEventListener("message", function (event) { window.frameReport = event.data; });
</script></head><body>
<div id="noVNC_container"><canvas id="noVNC_canvas" width="10" height="10"></canvas></div>
<select id="noVNC_setting_resize"><option value="scale">scale</option><option value="off">off</option><option value="remote">remote</option></select>
<textarea id="noVNC_clipboard_text"></textarea>
<button id="noVNC_send_ctrl_alt_del_button" onclick="window.ctrlAltDel = (window.ctrlAltDel || 0) + 1"></button>
<iframe sandbox="allow-scripts" srcdoc="<script>parent.postMessage({origin: String(window.location.origin), token: (window.PVE &amp;&amp; window.PVE.CSRFPreventionToken) || 'none'}, '*')</script>"></iframe>
</body></html>)HTML";

// runJavaScript answers later through a callback, so this waits up to 10 s for it. Without an
// answer the result is an invalid QVariant, which the callers' conversions read as an empty
// string, 0 or false.
QVariant evaluate(QWebEnginePage* page, const QString& script)
{
    std::optional<QVariant> result;
    page->runJavaScript(script, [&](const QVariant& value) { result = value; });
    if (!test::waitUntil([&] { return result.has_value(); }, 10000))
        return {};
    return *result;
}

// Prepares a signed-in graphical session for node pve1 and a server that answers "/" with the
// console page. The primary certificate is both served and pinned, so a test that wants a mismatch
// changes the pin before it opens the view. Time limits run on manual timers, while page loads use
// real time.
class DesktopPVEConsoleAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"certificate", "primary"},
                            {"responses",
                             {{"GET /", {{"status", 200}, {"body", consolePage}, {"contentType", "text/html"}}}}}});
        // Requests of an earlier test would otherwise be counted by pageRequests().
        server->clearRequests();
        pins.pin(server->primaryFingerprint(), server->authority());
        session.id = QUuid::createUuid();
        session.url = QUrl(QStringLiteral("https://127.0.0.1:%1/?console=kvm&novnc=1&vmid=101&node=pve1")
                               .arg(server->port()));
        session.cookieValue = QStringLiteral("PVE:root@pam:65F0::c2ln");
        // The quote and the slash show that the token reaches the page's script unchanged, even
        // with characters that need escaping in a string literal.
        session.csrfToken = QStringLiteral("65F0:to\"k/en");
        session.expectedHost = QStringLiteral("127.0.0.1");
        session.allowInsecureTLS = true;
        session.isGraphical = true;
    }

    // The view gets the manual scheduler, so its load limit runs out when a test calls
    // timers.fire() and not while a slow page loads. The pins must be in place before this call,
    // because the certificate check uses them.
    std::unique_ptr<DesktopPVEConsoleView> open()
    {
        auto view = std::make_unique<DesktopPVEConsoleView>(
            session, QStringLiteral("web"), QStringLiteral("pve1 · PVE noVNC · VM 101"), pins,
            DesktopPVEConsoleWebView::pinnedCertificateCheck(pins), timers.scheduler());
        view->resize(1000, 700);
        view->show();
        return view;
    }

    // Keeps the requests for "/" alone, so anything else the browser engine asks the server for
    // does not disturb the count.
    std::vector<Json> pageRequests() const
    {
        std::vector<Json> result;
        for (const Json& request : server->requests()) {
            if (request.value("path", "") == "/")
                result.push_back(request);
        }
        return result;
    }

    // Must stay declared before pins, which is built from *settings.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    PVEWebConsoleSession session;
    test::ManualTimers timers;
};

} // namespace

TEST_F(DesktopPVEConsoleAgainstFake, signedInPageGetsTheTokenOnlyOnItsOrigin)
{
    auto view = open();
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind != LoadKind::loading; }, 30000));
    ASSERT_EQ(view->state().kind, LoadKind::ready) << view->state().message.toStdString();
    EXPECT_EQ(view->statusText(), "已连接");

    const auto requests = pageRequests();
    ASSERT_EQ(requests.size(), 1u);
    const Json headers = requests[0]["headers"];
    EXPECT_EQ(headers.value("Cookie", ""), "PVEAuthCookie=PVE:root@pam:65F0::c2ln");

    QWebEnginePage* page = view->webView()->page();
    // The token was already there when the first script of the page ran, quote and slash included.
    EXPECT_EQ(evaluate(page, "window.tokenAtStart").toString(), "65F0:to\"k/en");
    ASSERT_TRUE(test::waitUntil([&] { return evaluate(page, "!!window.frameReport").toBool(); }));
    // An opaque origin is written as "null". The frame therefore is not of the console's origin,
    // and the next line shows that it got no token.
    EXPECT_EQ(evaluate(page, "window.frameReport.origin").toString(), "null");
    EXPECT_EQ(evaluate(page, "window.frameReport.token").toString(), "none");

    // The helper is installed once: evaluating it again keeps the object.
    EXPECT_TRUE(evaluate(page, "window.firstHelper = window.TarnwickConsole; !!window.firstHelper").toBool());
    // Each command clicks the page's button once, so two commands give a count of 2. A helper
    // installed anew by the second command would no longer be the object kept in firstHelper.
    view->send(PVEConsoleBridgeCommand::sendCtrlAltDelete());
    view->send(PVEConsoleBridgeCommand::sendCtrlAltDelete());
    ASSERT_TRUE(test::waitUntil([&] { return evaluate(page, "window.ctrlAltDel || 0").toInt() == 2; }));
    EXPECT_TRUE(evaluate(page, "window.firstHelper === window.TarnwickConsole").toBool());
    view->setScaling(PVEConsoleScalingMode::remote);
    EXPECT_EQ(view->scalingTitle(), "远端分辨率");
    ASSERT_TRUE(test::waitUntil(
        [&] { return evaluate(page, "document.getElementById('noVNC_setting_resize').value").toString() == "remote"; }));

    // The page may not take the window to another origin.
    const QUrl before = page->url();
    evaluate(page, QStringLiteral("window.location.href = 'https://localhost:%1/'; true").arg(server->port()));
    EXPECT_TRUE(test::holdsFor([&] { return page->url() == before && view->state().kind == LoadKind::ready; }, 1500))
        << page->url().toString().toStdString() << " " << static_cast<int>(view->state().kind) << " "
        << view->state().message.toStdString();
}

TEST_F(DesktopPVEConsoleAgainstFake, certificateOtherThanThePinIsRefusedBeforeLoading)
{
    // The server still presents its primary certificate, so it no longer matches the pin.
    // allowInsecureTLS is true in the session and does not override that.
    pins.pin(server->secondaryFingerprint(), server->authority());
    auto view = open();
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind != LoadKind::loading; }, 30000));
    EXPECT_EQ(view->state().kind, LoadKind::failed);
    EXPECT_EQ(view->state().message, "PVE 服务器证书与已信任的证书不一致，已拒绝打开控制台。");
    EXPECT_TRUE(pageRequests().empty()) << "no request reaches the server";
}

TEST_F(DesktopPVEConsoleAgainstFake, loadLimitFailsAStillLoadingConsoleAndReloadStartsAnew)
{
    // The 3 s stall keeps the page loading while the limit is fired by hand, yet lets the reload
    // below finish well within its 30 s wait.
    server->setControl({{"certificate", "primary"},
                        {"responses",
                         {{"GET /",
                           {{"status", 200}, {"body", consolePage}, {"contentType", "text/html"}, {"stallSeconds", 3}}}}}});
    auto view = open();
    EXPECT_EQ(timers.lastDelay(), std::chrono::milliseconds(25000));
    EXPECT_EQ(view->state().kind, LoadKind::loading);
    // Firing the timer changes the state within the call, so the checks need no waiting. The
    // reload then has to arm a new limit, which armed() shows as 1.
    timers.fire();
    EXPECT_EQ(view->state().kind, LoadKind::failed);
    EXPECT_EQ(view->state().message, "控制台连接超时。请确认实例正在运行，并检查 PVE 代理服务与网络连接。");

    view->reload();
    EXPECT_EQ(view->state().kind, LoadKind::loading);
    EXPECT_EQ(timers.armed(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return view->state().kind == LoadKind::ready; }, 30000));
    EXPECT_EQ(timers.armed(), 0) << "ready ends the limit";
}

// A server that accepts the page request and never answers: the request
// fails after its own limit of 60 s with the timeout's message, the page
// stops loading, and the message is not replaced by the stop's failure.
TEST_F(DesktopPVEConsoleAgainstFake, pageRequestThatGetsNoAnswerTimesOut)
{
    server->setControl({{"certificate", "primary"},
                        {"responses", {{"GET /", {{"status", 200}, {"body", consolePage}, {"stallSeconds", 600}}}}}});
    test::ManualTimers requestTimers;
    // The web view is built without the surrounding console view and with timers of its own, so
    // armed() counts the request's limit and not the 25 s load limit.
    DesktopPVEConsoleWebView view(session, pins, DesktopPVEConsoleWebView::pinnedCertificateCheck(pins),
                                  PVEConsoleScalingMode::fit, PVEConsolePointerMode::remoteOnly,
                                  requestTimers.scheduler());
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !pageRequests().empty(); }, 30000)) << "the request reached the server";
    EXPECT_EQ(requestTimers.armed(), 1);
    EXPECT_EQ(requestTimers.lastDelay(), std::chrono::milliseconds(60000));
    EXPECT_EQ(view.state().kind, LoadKind::loading);

    requestTimers.fire();
    EXPECT_EQ(view.state().kind, LoadKind::failed);
    EXPECT_EQ(view.state().message, "请求超时。");
    // Stopping the page can report a failure of its own a little later, so the message has to hold
    // for a second.
    EXPECT_TRUE(test::holdsFor([&] { return view.state().message == "请求超时。"; }, 1000));
    EXPECT_EQ(requestTimers.armed(), 0);
}

// An answered page ends the request's limit.
TEST_F(DesktopPVEConsoleAgainstFake, answeredPageEndsTheRequestLimit)
{
    test::ManualTimers requestTimers;
    DesktopPVEConsoleWebView view(session, pins, DesktopPVEConsoleWebView::pinnedCertificateCheck(pins),
                                  PVEConsoleScalingMode::fit, PVEConsolePointerMode::remoteOnly,
                                  requestTimers.scheduler());
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return view.state().kind != LoadKind::loading; }, 30000));
    EXPECT_EQ(view.state().kind, LoadKind::ready) << view.state().message.toStdString();
    EXPECT_EQ(requestTimers.armed(), 0);
    // With no timer left, fire() runs nothing and returns 0, and the console stays ready.
    EXPECT_EQ(requestTimers.fire(), 0);
    EXPECT_EQ(view.state().kind, LoadKind::ready);
}
