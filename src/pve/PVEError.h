#pragma once

// The error sets of the Proxmox VE client: PVEError for what the server or
// the transport answered, PVEConnectionValidationError for the client's own
// refusals (a changed target, an unbound credential, an unconfirmed or
// changed certificate, an answer too large or not readable).

#include "foundation/Error.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

namespace tw {

class PVEError : public Error {
public:
    enum class Case {
        connectionFailed,
        taskFailed,
        networkError,
        versionIncompatible,
        unauthorized,
        permissionDenied,
        hostNotFound,
        invalidResponse,
        sslCertificateInvalid,
        timeout,
        consoleRequiresPasswordAuthentication,
        invalidConsoleURL,
        // The server answered with an error status (see forResponse).
        httpStatus,
    };

    // The text is shown as it is ("No base URL configured").
    static PVEError connectionFailed(QString text) { return {Case::connectionFailed, std::move(text)}; }
    static PVEError taskFailed(QString text) { return {Case::taskFailed, std::move(text)}; }
    // A transport failure: the network layer's code and its own description.
    static PVEError networkError(QNetworkReply::NetworkError code, QString description)
    {
        PVEError error{Case::networkError, std::move(description)};
        error.networkCode_ = code;
        return error;
    }
    static PVEError versionIncompatible(QString text) { return {Case::versionIncompatible, std::move(text)}; }
    static PVEError unauthorized() { return {Case::unauthorized}; }
    static PVEError permissionDenied() { return {Case::permissionDenied}; }
    static PVEError hostNotFound() { return {Case::hostNotFound}; }
    static PVEError invalidResponse() { return {Case::invalidResponse}; }
    static PVEError sslCertificateInvalid() { return {Case::sslCertificateInvalid}; }
    static PVEError timeout() { return {Case::timeout}; }
    static PVEError consoleRequiresPasswordAuthentication() { return {Case::consoleRequiresPasswordAuthentication}; }
    static PVEError invalidConsoleURL() { return {Case::invalidConsoleURL}; }

    // The error status of a server that answered: `explanation` is what it
    // said about it, already cleaned (see serverExplanation); may be empty.
    static PVEError httpStatus(int status, QString explanation)
    {
        PVEError error{Case::httpStatus, std::move(explanation)};
        error.status_ = status;
        return error;
    }

    // The error of an answer whose status is outside 200 to 299: 401
    // unauthorized, 403 permissionDenied, 404 hostNotFound, 408 timeout, any
    // other httpStatus with what the server said: the reason of its status
    // line (Proxmox VE puts its message there) and the "message" and
    // "errors" of a JSON body.
    static PVEError forResponse(int status, const QByteArray& reasonPhrase = {}, const QByteArray& body = {});

    // What an error answer says, as one line fit to show: the status line's
    // reason and the JSON body's "message" and "errors" (each named member
    // as "name: text"), repeats left out, control characters and runs of
    // blanks made one space, secret values masked, at most
    // maximumExplanationLength characters (cut with "…"). A body that is no
    // JSON object, or larger than 64 KiB, adds nothing.
    static QString serverExplanation(const QByteArray& reasonPhrase, const QByteArray& body);
    static constexpr qsizetype maximumExplanationLength = 300;

    Case value() const { return case_; }
    const QString& text() const { return text_; }
    // httpStatus: the HTTP status; 0 otherwise.
    int status() const { return status_; }
    // networkError: the network layer's code; NoError otherwise.
    QNetworkReply::NetworkError networkCode() const { return networkCode_; }
    QString userMessage() const override;

    friend bool operator==(const PVEError& a, const PVEError& b)
    {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.status_ == b.status_
               && a.networkCode_ == b.networkCode_;
    }

private:
    PVEError(Case value, QString text = {}) : case_(value), text_(std::move(text)) {}

    Case case_;
    QString text_;
    int status_ = 0;
    QNetworkReply::NetworkError networkCode_ = QNetworkReply::NoError;
};

class PVEConnectionValidationError : public Error {
public:
    enum class Case {
        credentialRebindingRequired,
        targetChanged,
        responseTooLarge,
        certificateConfirmationRequired,
        certificateChanged,
        parsingFailed,
    };

    explicit PVEConnectionValidationError(Case value) : case_(value) {}

    Case value() const { return case_; }
    QString userMessage() const override;

private:
    Case case_;
};

// Whether a caught failure is the PVEError case or the validation case.
bool isPVEError(const std::exception_ptr& failure, PVEError::Case value);
bool isPVEValidationError(const std::exception_ptr& failure, PVEConnectionValidationError::Case value);

} // namespace tw
