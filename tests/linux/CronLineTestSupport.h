#pragma once

// How cron reads the command of a crontab line, for tests of the collector's
// line.

#include <QString>

namespace tw::test {

// The command cron hands to the shell for a collector line ("* * * * * " and
// the command): the text up to the first "%" that no backslash escapes, "\%"
// read as "%". With `backslashPairs` a "\\" also reads as one backslash, as
// Debian's cron does; other crons leave it as it is.
inline QString cronCommand(const QString& line, bool backslashPairs)
{
    const QString text = line.mid(QStringLiteral("* * * * * ").size());
    QString command;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('%'))
            break;
        if (c == QLatin1Char('\\') && i + 1 < text.size()
            && (text.at(i + 1) == QLatin1Char('%') || (backslashPairs && text.at(i + 1) == QLatin1Char('\\')))) {
            command += text.at(++i);
            continue;
        }
        command += c;
    }
    return command;
}

} // namespace tw::test
