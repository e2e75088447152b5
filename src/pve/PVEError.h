#pragma once

// The error sets of the Proxmox VE client: PVEError for what the server or
// the transport answered, PVEConnectionValidationError for the client's own
// refusals (a changed target, an unbound credential, an unconfirmed or
// changed certificate, an answer too large or not readable).

#include "foundation/Error.h"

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
    };

    // The text is shown as it is ("HTTP 500", "No base URL configured").
    static PVEError connectionFailed(QString text) { return {Case::connectionFailed, std::move(text)}; }
    static PVEError taskFailed(QString text) { return {Case::taskFailed, std::move(text)}; }
    // A transport failure; the text is the transport's own description.
    static PVEError networkError(QString description) { return {Case::networkError, std::move(description)}; }
    static PVEError versionIncompatible(QString text) { return {Case::versionIncompatible, std::move(text)}; }
    static PVEError unauthorized() { return {Case::unauthorized}; }
    static PVEError permissionDenied() { return {Case::permissionDenied}; }
    static PVEError hostNotFound() { return {Case::hostNotFound}; }
    static PVEError invalidResponse() { return {Case::invalidResponse}; }
    static PVEError sslCertificateInvalid() { return {Case::sslCertificateInvalid}; }
    static PVEError timeout() { return {Case::timeout}; }
    static PVEError consoleRequiresPasswordAuthentication() { return {Case::consoleRequiresPasswordAuthentication}; }
    static PVEError invalidConsoleURL() { return {Case::invalidConsoleURL}; }

    // The error of a status outside 200 to 299: 401 unauthorized, 403
    // permissionDenied, 404 hostNotFound, 408 timeout, any other
    // connectionFailed("HTTP <status>").
    static PVEError forStatus(int status);

    Case value() const { return case_; }
    const QString& text() const { return text_; }
    QString userMessage() const override;

    friend bool operator==(const PVEError& a, const PVEError& b)
    {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    PVEError(Case value, QString text = {}) : case_(value), text_(std::move(text)) {}

    Case case_;
    QString text_;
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

    friend bool operator==(const PVEConnectionValidationError&, const PVEConnectionValidationError&) = default;

private:
    Case case_;
};

// Whether a caught failure is the PVEError case or the validation case.
bool isPVEError(const std::exception_ptr& failure, PVEError::Case value);
bool isPVEValidationError(const std::exception_ptr& failure, PVEConnectionValidationError::Case value);

} // namespace tw
