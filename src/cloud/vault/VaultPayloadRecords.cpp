/*
 * Maps the payload enumerations to their raw texts and back, checks the field rules of connections
 * and model profiles, and builds credentials. Every rule goes through require(), which throws on
 * the first one broken, so later checks can rely on earlier ones. The fingerprint methods call
 * validate() before hashing, and some raw texts given here are part of the hashed bytes.
 * Credentials enter through make(), directly or by way of fromWire(), and wire() gives the JSON
 * form back with a second copy of the secret.
 */
#include "cloud/vault/VaultPayloadRecords.h"

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultPayloadEndpoint.h"
#include "cloud/vault/VaultPayloadRules.h"
#include "foundation/UnicodeText.h"

#include <QDebug>


#include <algorithm>
#include <array>

namespace tw {

namespace {

// Searches by comparing with rawValue(), so each spelling is written down once and both directions
// agree. A new enumerator needs its rawValue() text and a place in the list passed here, or its
// text will not be recognised.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view raw)
{
    for (const Enum value : cases)
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

// The condition is evaluated before the call, so an optional has to be tested and dereferenced
// within one && expression, not in two arguments or in reverse order.
void require(bool condition)
{
    if (!condition)
        throw VaultError::invalidPayload();
}

// The scalars of a host that may not appear in it: white space of any
// kind and the delimiters of a URL's other components.
bool hostHasForbiddenCharacter(std::string_view host)
{
    // Decodes UTF-8 by hand; the body advances i by the width of each scalar. A colon is not
    // refused, so a bare IPv6 address passes this test.
    for (std::size_t i = 0; i < host.size();) {
        const auto byte = static_cast<unsigned char>(host[i]);
        if (byte < 0x80) {
            if (isUnicodeWhiteSpace(byte) || byte == '/' || byte == '@' || byte == '?' || byte == '#')
                return true;
            ++i;
            continue;
        }
        char32_t scalar = 0;
        std::size_t width = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        // A sequence cut short at the end counts as forbidden, which also keeps the loop below
        // from reading past the text.
        if (i + width > host.size())
            return true;
        // The mask keeps the payload bits of the lead byte: 0x1F for width 2, 0x0F for 3 and 0x07
        // for 4. The bytes E3 80 80 give 3, then 0xC0, then 0x3000, the ideographic space, which
        // is refused.
        scalar = byte & (0x7F >> width);
        for (std::size_t k = 1; k < width; ++k)
            scalar = (scalar << 6) | (static_cast<unsigned char>(host[i + k]) & 0x3F);
        if (isUnicodeWhiteSpace(scalar))
            return true;
        i += width;
    }
    return false;
}

// Ignores ASCII case by setting bit 0x20. That is exact for letters, digits and "-", but would
// also equate some punctuation, such as "@" and "`", so both arguments should have passed
// isVaultIdentifier() first.
bool sameIdentifier(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

} // namespace

std::string_view rawValue(VaultMessageTimeSource value)
{
    return value == VaultMessageTimeSource::provided ? "provided" : "legacyUnknown";
}

// This text is hashed into the connection's binding fingerprint, as are those of the auth method
// and credential type. Changing a spelling would part existing credentials from their connections
// as well as break decoding.
std::string_view rawValue(VaultConnectionType value)
{
    switch (value) {
    case VaultConnectionType::ssh: return "ssh";
    case VaultConnectionType::pve: return "pve";
    case VaultConnectionType::rdp: return "rdp";
    case VaultConnectionType::vnc: return "vnc";
    case VaultConnectionType::docker: return "docker";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return {};
}

std::string_view rawValue(VaultConnectionAuthMethod value)
{
    switch (value) {
    case VaultConnectionAuthMethod::password: return "password";
    case VaultConnectionAuthMethod::pveToken: return "pveToken";
    case VaultConnectionAuthMethod::sshPrivateKey: return "sshPrivateKey";
    case VaultConnectionAuthMethod::none: return "none";
    }
    return {};
}

std::string_view rawValue(VaultGuestKind value)
{
    return value == VaultGuestKind::qemu ? "qemu" : "lxc";
}

// usesProtocol() compares these texts with a profile's free protocolName, so they must match the
// stored spelling exactly.
std::string_view rawValue(VaultModelProtocol value)
{
    switch (value) {
    case VaultModelProtocol::openAIChatCompletions: return "openAIChatCompletions";
    case VaultModelProtocol::openAIResponses: return "openAIResponses";
    case VaultModelProtocol::anthropicMessages: return "anthropicMessages";
    case VaultModelProtocol::googleGenerateContent: return "googleGenerateContent";
    }
    return {};
}

std::string_view rawValue(VaultNetworkRoute value)
{
    return value == VaultNetworkRoute::direct ? "direct" : "systemProxy";
}

std::string_view rawValue(VaultCredentialType value)
{
    switch (value) {
    case VaultCredentialType::apiKey: return "apiKey";
    case VaultCredentialType::password: return "password";
    case VaultCredentialType::pveToken: return "pveToken";
    case VaultCredentialType::sshPrivateKey: return "sshPrivateKey";
    case VaultCredentialType::sshKeyPassphrase: return "sshKeyPassphrase";
    }
    return {};
}

std::optional<VaultMessageTimeSource> vaultMessageTimeSource(std::string_view raw)
{
    return fromRaw(std::array{VaultMessageTimeSource::provided, VaultMessageTimeSource::legacyUnknown}, raw);
}

std::optional<VaultConnectionType> vaultConnectionType(std::string_view raw)
{
    return fromRaw(std::array{VaultConnectionType::ssh, VaultConnectionType::pve, VaultConnectionType::rdp,
                              VaultConnectionType::vnc, VaultConnectionType::docker},
                   raw);
}

std::optional<VaultConnectionAuthMethod> vaultConnectionAuthMethod(std::string_view raw)
{
    return fromRaw(std::array{VaultConnectionAuthMethod::password, VaultConnectionAuthMethod::pveToken,
                              VaultConnectionAuthMethod::sshPrivateKey, VaultConnectionAuthMethod::none},
                   raw);
}

std::optional<VaultGuestKind> vaultGuestKind(std::string_view raw)
{
    return fromRaw(std::array{VaultGuestKind::qemu, VaultGuestKind::lxc}, raw);
}

std::optional<VaultModelProtocol> vaultModelProtocol(std::string_view raw)
{
    return fromRaw(allVaultModelProtocols, raw);
}

std::optional<VaultNetworkRoute> vaultNetworkRoute(std::string_view raw)
{
    return fromRaw(std::array{VaultNetworkRoute::direct, VaultNetworkRoute::systemProxy}, raw);
}

std::optional<VaultCredentialType> vaultCredentialType(std::string_view raw)
{
    return fromRaw(std::array{VaultCredentialType::apiKey, VaultCredentialType::password,
                              VaultCredentialType::pveToken, VaultCredentialType::sshPrivateKey,
                              VaultCredentialType::sshKeyPassphrase},
                   raw);
}

// Kept apart from vaultModelProtocol() because the first two names differ from the raw texts:
// "responses" is known here, "openAIResponses" is not.
std::optional<VaultModelProtocol> vaultModelProtocolFromNativeName(std::string_view nativeProtocolName)
{
    if (nativeProtocolName == "chatCompletions")
        return VaultModelProtocol::openAIChatCompletions;
    if (nativeProtocolName == "responses")
        return VaultModelProtocol::openAIResponses;
    if (nativeProtocolName == "anthropicMessages")
        return VaultModelProtocol::anthropicMessages;
    if (nativeProtocolName == "googleGenerateContent")
        return VaultModelProtocol::googleGenerateContent;
    return std::nullopt;
}

std::optional<VaultNetworkRoute> vaultNetworkRouteFromNativeName(std::string_view nativeRouteName)
{
    if (nativeRouteName == "direct")
        return VaultNetworkRoute::direct;
    // The native name is "system" while the raw text is "systemProxy"; neither lookup accepts the
    // other's spelling.
    if (nativeRouteName == "system")
        return VaultNetworkRoute::systemProxy;
    return std::nullopt;
}

// Checks the fields common to all types first, then what each type demands or forbids. Optional
// fields that do not belong to the type must be absent, not merely ignored, so a record cannot
// carry leftovers of another type.
void VaultConnectionPayload::validate() const
{
    using Type = VaultConnectionType;
    using Auth = VaultConnectionAuthMethod;
    constexpr std::size_t shortText = 128;
    require(isVaultIdentifier(id));
    require(isValidVaultText(displayName, 1024, true));
    require(isValidVaultText(host, 512, true) && !hostHasForbiddenCharacter(host));
    // The field is 64 bits wide, so values such as -1 or 65536 arrive unwrapped and are refused
    // here. So is the default 0 of a port that was not set.
    require(port >= 1 && port <= 65535);
    require(isValidVaultText(username, shortText, false));

    require(credentialIDs.size() <= 4);
    for (std::size_t i = 0; i < credentialIDs.size(); ++i) {
        require(isVaultIdentifier(credentialIDs[i]));
        // Compares each pair once, at most six for four entries. Both sides have passed
        // isVaultIdentifier() by then, and two spellings that differ only in case count as
        // duplicates.
        for (std::size_t j = 0; j < i; ++j)
            require(!sameIdentifier(credentialIDs[i], credentialIDs[j]));
    }

    // False for an absent value too, so requiring it also makes the field compulsory.
    const auto shortNonBlank = [&](const std::optional<std::string>& text) {
        return text && isValidVaultText(*text, shortText, true);
    };
    // Shared by ssh, rdp and vnc, where a parent is optional. Without one, node and guest fields
    // must be absent; with one, the node is compulsory and the guest may be left out.
    const auto parentRule = [&] {
        if (!parentConnectionID) {
            require(!nodeID && !guestID && !guestKind);
            return;
        }
        require(isVaultIdentifier(*parentConnectionID));
        require(shortNonBlank(nodeID));
        // Guest kind and guest ID come together or not at all. A kind with ID 0 fails, as does an
        // ID without a kind; the upper bound is the largest signed 32-bit value.
        if (!guestKind)
            require(!guestID);
        else
            require(guestID && *guestID >= 1 && *guestID <= 2'147'483'647);
        // Stops a connection from being its own parent. A loop through a second connection cannot
        // be seen from one record.
        require(!sameIdentifier(*parentConnectionID, id));
    };

    // Handled apart and left early, because the check after this block refuses the realm and token
    // ID for all other types. The realm is needed with either auth method, the token ID only with
    // pveToken.
    if (type == Type::pve) {
        require(authMethod == Auth::password || authMethod == Auth::pveToken);
        require(shortNonBlank(pveRealm));
        require(!rdpDomain && !parentConnectionID && !nodeID && !guestID && !guestKind);
        if (authMethod == Auth::pveToken)
            require(shortNonBlank(pveTokenID));
        else
            require(!pveTokenID);
        return;
    }
    require(!pveRealm && !pveTokenID);
    switch (type) {
    case Type::ssh:
        require(authMethod == Auth::password || authMethod == Auth::sshPrivateKey);
        require(!rdpDomain);
        parentRule();
        break;
    case Type::rdp:
        require(authMethod == Auth::password || authMethod == Auth::none);
        // The domain is optional here; the other types refuse it.
        require(!rdpDomain || isValidVaultText(*rdpDomain, shortText, false));
        parentRule();
        break;
    case Type::vnc:
        require(authMethod == Auth::password || authMethod == Auth::none);
        require(!rdpDomain);
        parentRule();
        break;
    case Type::docker:
        // With no auth method allowed but none, bindingFingerprint() finds no credential type that
        // suits a docker connection and throws.
        require(authMethod == Auth::none);
        // The parent is compulsory here and node and guest fields are refused, so parentRule()
        // does not fit.
        require(parentConnectionID && isVaultIdentifier(*parentConnectionID));
        require(!nodeID && !guestID && !guestKind && !rdpDomain);
        require(!sameIdentifier(*parentConnectionID, id));
        break;
    // The pve type has returned above; the case only keeps the switch complete.
    case Type::pve:
        break;
    }
}

// Leaves protocolName as free text: a name that matches no VaultModelProtocol still passes, and
// usesProtocol() then answers false for it.
void VaultModelProfilePayload::validate() const
{
    require(isVaultIdentifier(id));
    require(isValidVaultText(name, 1024, true));
    require(isValidVaultText(provider, 128, true));
    require(isValidVaultText(model, 512, true));
    require(isValidVaultText(protocolName, 128, true));
    // The length is limited before parsing, which bounds the work done on the text.
    require(endpoint.size() <= 2048);
    const auto components = vaultendpoint::parse(endpoint);
    require(components.has_value());
    // parse() keeps the scheme as written, so a lower-cased copy is compared and "HTTPS" is
    // accepted. The stored endpoint stays unchanged.
    std::string scheme = components->scheme;
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    require(scheme == "https" || scheme == "http");
    // "http:x" parses without an authority, and normalised() would still write "://" for it.
    require(components->hasAuthority);
    const auto host = vaultendpoint::decodedHost(components->host);
    require(host && !host->empty());
    require(!components->hasUserInfo && !components->hasQuery && !components->hasFragment);
    if (credentialID)
        require(isVaultIdentifier(*credentialID));
}

bool VaultModelProfilePayload::usesProtocol(std::initializer_list<VaultModelProtocol> protocols) const
{
    // An empty list gives false.
    return std::any_of(protocols.begin(), protocols.end(),
                       [&](VaultModelProtocol protocol) { return rawValue(protocol) == protocolName; });
}

VaultCredentialPayload VaultCredentialPayload::make(std::string id, std::string bindingID,
                                                    VaultCredentialType credentialType,
                                                    QByteArray bindingFingerprint, VaultSecretBytes secret)
{
    // All checks run before anything is moved into the result, so a failure leaves no partly
    // filled credential.
    require(isVaultIdentifier(id));
    require(isVaultIdentifier(bindingID));
    // 32 bytes is the length of a SHA-256 digest. Only the length is tested here, not whether the
    // digest belongs to bindingID.
    require(bindingFingerprint.size() == 32);
    require(!secret.empty());
    require(secret.size() <= 65'536);
    VaultCredentialPayload out;
    out.id_ = std::move(id);
    out.bindingID_ = std::move(bindingID);
    out.credentialType_ = credentialType;
    out.bindingFingerprint_ = std::move(bindingFingerprint);
    out.secret_ = std::move(secret);
    return out;
}

// Takes the wire form by value; since that cannot be copied, the caller has to move it in and
// gives up its secret.
VaultCredentialPayload VaultCredentialPayload::fromWire(Wire wire)
{
    return make(std::move(wire.id), std::move(wire.bindingID), wire.credentialType,
                std::move(wire.bindingFingerprint), std::move(wire.secret));
}

VaultCredentialPayload::Wire VaultCredentialPayload::wire() const
{
    // The values follow the member order of Wire. Swapping the two identifiers would still
    // compile, as both are strings. The secret is duplicated explicitly because its owner is not
    // copyable, and this credential keeps its own.
    return Wire{id_, bindingID_, credentialType_, bindingFingerprint_, secret_.duplicate()};
}

// The credential parameter has no name, so no field can reach the output. The saver restores the
// caller's stream settings on return.
QDebug operator<<(QDebug debug, const VaultCredentialPayload&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "VaultCredentialPayload(<redacted>)";
    return debug;
}

// The wire form has its own overload because it holds the secret in a public member.
QDebug operator<<(QDebug debug, const VaultCredentialPayload::Wire&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "VaultCredentialPayload::Wire(<redacted>)";
    return debug;
}

} // namespace tw
