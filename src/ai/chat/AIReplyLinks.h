#pragma once

// Links in the assistant's replies. A reply is written by a model and may
// carry any address; the reply view opens only web addresses (http and
// https, with a host), and only after the user confirmed the whole address.
// Every other scheme (file, ssh, javascript, a desktop handler) is refused.

#include <QString>
#include <QUrl>

namespace tw::AIReplyLinks {

// The address a link's target text names; an invalid one when the text is
// no address at all.
QUrl parse(const QString& target);

// http or https, valid, with a host.
bool isOpenable(const QUrl& url);

// The address as the confirmation shows it: fully encoded, so that a host
// in another script appears in its ASCII form and no character hides.
QString confirmationText(const QUrl& url);

} // namespace tw::AIReplyLinks
