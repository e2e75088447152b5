#pragma once

// The URL texts of the account code read as they were written: a scheme or
// host is compared as it stands in the text (QUrl folds both), and a path
// component is appended the way every request URL of the account code is
// made from its base. Pure functions, any thread.

#include <QString>
#include <QUrl>

#include <optional>

namespace tw {

// The URL's components, split without a base; none for an empty, invalid
// or relative text.
std::optional<QUrl> splitAbsoluteURL(const QString& text);

// The scheme as written, before the first ":"; empty when there is none.
QString writtenURLScheme(const QString& text);

// The host as written after "//", up to the port, path, query or fragment;
// an IPv6 literal with its brackets. Empty without an authority.
QString writtenURLHost(const QString& text);

// Whether the URL carries a user part (an empty one, "https://@host",
// included), a password, a query or a fragment (an empty query or fragment
// counts as present).
bool hasURLUserPasswordQueryOrFragment(const QUrl& url, const QString& text);

// `base` with one path component appended: "/" is put between them unless
// the base's path already ends with one; the base's other parts stay.
// `component` is taken as percent-encoded path text ("v1/account/x").
QUrl appendingURLPathComponent(const QUrl& base, const QString& component);

} // namespace tw
