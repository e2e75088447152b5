#pragma once

// From a failure to the runtime issue a server shows. Each error family maps
// its own cases (the Linux paths map host-key trust, the keychain, the Linux
// error set and the SSH command runner: linux/LinuxRuntimeIssue; the Proxmox
// paths the client, the keychain and the cluster store: pve/PVERuntimeIssue);
// what no family claims falls to the URL-loading mapping and then to the
// general issue. A later family (Docker) adds its mapping to the list its
// callers hand to serverRuntimeIssue; the order of the list is the order in
// which the families are tried.
//
// Every message and detail is masked by the project's redaction rules
// (redactSecretValues: private keys, bearer tokens, Authorization values,
// JSON members, quoted and bare name=value pairs, "sk-" keys, the user part
// of a URL as "https://[REDACTED]@host"); a hidden password, passwd, token,
// secret or authorization value then reads "name=[REDACTED]" whatever its
// separator was ("Password: x" gives "Password=[REDACTED]").

#include "foundation/Error.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QNetworkReply>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace tw {

QString maskedRuntimeText(const QString& text);

// An issue with its message and detail masked.
ServerRuntimeIssue makeRuntimeIssue(ServerRuntimeIssueKind kind, ServerRuntimeRecovery recovery,
                                    const QString& message, const std::optional<QString>& detail = std::nullopt);

// A failure no family knows: `failed`, `retry`, its own message, or
// "读取服务器数据失败。" when that is empty after masking.
ServerRuntimeIssue generalRuntimeIssue(const QString& ownMessage);

// A failed URL request (QNetworkReply's error and text), as an HTTP client
// reports it or wraps it in an error of its own.
class URLLoadingError : public Error {
public:
    URLLoadingError(QNetworkReply::NetworkError code, QString message)
        : code_(code), message_(std::move(message))
    {
    }
    QNetworkReply::NetworkError code() const { return code_; }
    QString userMessage() const override { return message_; }

private:
    QNetworkReply::NetworkError code_;
    QString message_;
};

// Connection failures are `offline`, TLS failures `tlsFailed`, anything else
// `failed`; the error's own text is the detail.
ServerRuntimeIssue urlLoadingRuntimeIssue(const URLLoadingError& error);

// One family: the issue of an error it knows, none for any other error.
using RuntimeIssueFamily = std::function<std::optional<ServerRuntimeIssue>(const std::exception&)>;

// Tries the families in order, then the URL-loading mapping, then the
// general issue. Never fails; a failure that is no std::exception gives the
// general issue with "读取服务器数据失败。".
ServerRuntimeIssue serverRuntimeIssue(const std::exception& failure, const std::vector<RuntimeIssueFamily>& families);
ServerRuntimeIssue serverRuntimeIssue(const std::exception_ptr& failure,
                                      const std::vector<RuntimeIssueFamily>& families);

} // namespace tw
