#pragma once

// The product's own AI model, reached through the product's AI gateway with
// the signed-in account's token instead of an API key: its tiers, the
// gateway addresses, the profile that stands for it and the checks that tell
// its profiles and host apart. Constants and pure functions only.
//
// The official address list is baseURL, then the one alternate base: the
// product's two fixed HTTPS bases, unless the program's account deployment
// serves the gateway elsewhere (a build whose account service has another
// origin, the tests' fake cloud service on loopback). Then the composition
// root pins that deployment's base once at start, before any profile is
// read (GatewayPin), and the list is that base alone. Nothing read from
// settings or typed by the user changes the list, so an account token only
// ever goes to an address the program itself chose (the settings store asks
// for a token only for a profile isOfficialEndpoint accepts, and the account
// service hands one out only for its own API's gateway path).

#include "ai/models/AIModelConfiguration.h"
#include "foundation/Error.h"

#include <QString>
#include <QUrl>
#include <QUuid>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

namespace TarnwickOfficialModel {

enum class Tier { flash, reasoner };

inline constexpr std::array<Tier, 2> allTiers{Tier::flash, Tier::reasoner};

// The model name sent to the gateway: "tarnwick-flash", "tarnwick-reasoner".
QString rawValue(Tier tier);
// Exactly one of the two raw values (case-sensitive).
std::optional<Tier> tier(QStringView rawValue);
// "标准" / "深度推理" and their details, in the application language at each read.
QString displayName(Tier tier);
QString detail(Tier tier);

// Raised when an official profile needs a token and no account is signed in.
class AccessError : public Error {
public:
    enum class Case { signedOut };

    static AccessError signedOut() { return AccessError(); }
    Case value() const { return Case::signedOut; }
    QString errorDescription() const;
    QString userMessage() const override { return errorDescription(); }

    friend bool operator==(const AccessError&, const AccessError&) { return true; }
};

// The official address list while it lives is one deployment's gateway
// base. Only the composition root takes one, from the account deployment it
// builds the account service with, before the model settings are read; it
// lives as long as the program. While a pin lives no other can be taken, so
// the list cannot change during a run; when it ends the fixed bases stand
// again (the next program of a test process pins its own).
class GatewayPin {
public:
    // Pins `base`: "https" as written, a host, no user, password, query or
    // fragment, and a path ending in "/v1/ai/openai" (no trailing slash).
    // None for any other base, or while another pin lives.
    static std::unique_ptr<GatewayPin> take(const QUrl& base);
    ~GatewayPin();
    GatewayPin(const GatewayPin&) = delete;
    GatewayPin& operator=(const GatewayPin&) = delete;

private:
    GatewayPin() = default;
};

// The gateway base ("https://<product host>/v1/ai/openai", no trailing
// slash), or the pinned one.
QUrl baseURL();
// The further gateway base on the product's second host; official, but
// never used to build a profile. None while a base is pinned: the account
// service gives a token for its own gateway only.
std::vector<QUrl> alternateBaseURLs();
// baseURL with "chat/completions" appended: the URL the account's token
// provider is asked about.
QUrl chatCompletionsURL();
// "Tarnwick 官方" in the application language of its first read.
const QString& profileName();

// The official profile for the identifier and tier: provider "deepseek",
// endpoint baseURL, model the tier's raw value, no route, name profileName,
// interface chatCompletions, no tool capability, and a supported tool
// verification of its own fingerprint made now.
AIModelConfiguration configuration(const QUuid& id, Tier tier);
// Whether the endpoint text, stripped of "/" at both ends, is exactly the
// text of one official address.
bool isOfficialEndpoint(const AIModelConfiguration& configuration);
// Whether the host is exactly (case-sensitive) the host of an official address.
bool isOfficialHost(const std::optional<QString>& host);

} // namespace TarnwickOfficialModel

} // namespace tw
