/*
 * Turns the marker-separated text of one inspection run into typed lists and derives display
 * values from them. parse() cuts the output into named sections and passes the lines of each to
 * the parser for that kind of data. The line parsers share a strict integer reader and a blank
 * splitter, and drop what they cannot read instead of failing. Port grouping, risk labels and
 * schedule phrases then work on the parsed values alone. No changing state outlives a call: the
 * mount points already seen and the open timer block belong to the loop that fills them.
 */
#include "linux/LinuxSystemInspection.h"

#include "foundation/AppLanguage.h"
#include "linux/LinuxMetrics.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace tw {

namespace {

// An optional sign followed by decimal digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(QStringView text)
{
    QStringView digits = text;
    bool negative = false;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    // Catches both an empty text and a lone sign, which would otherwise read as 0.
    if (digits.isEmpty())
        return std::nullopt;
    // Accumulated negatively so that the smallest value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tested before the multiplication, because signed overflow is undefined. Division
        // truncates toward zero: for digit 8 the bound is -922337203685477580, which still admits
        // the lowest value, -9223372036854775808; for digit 9 it is -922337203685477579, so the
        // same prefix is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart in 64 bits, so "9223372036854775808"
        // without a minus sign is refused rather than negated.
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Blanks only (spaces, tabs, other Unicode spaces), never line breaks.
QString trimmedBlanks(const QString& text)
{
    const auto isBlank = [](QChar c) {
        return c == u'\t' || (c.category() == QChar::Separator_Space);
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Rejoins the fields from `from` to the end with single spaces, so a run of blanks inside a
// command or mount point comes back as one space.
QString joined(const QStringList& fields, qsizetype from)
{
    return fields.mid(from).join(QLatin1Char(' '));
}

// A missing key, an empty value, "n/a" and "0" all count as absent, so a timer without a next or
// last run carries no placeholder text.
std::optional<QString> timerValue(const QHash<QString, QString>& block, const QString& key)
{
    const auto found = block.constFind(key);
    if (found == block.cend())
        return std::nullopt;
    const QString value = found->trimmed();
    if (value.isEmpty() || value == u"n/a" || value == u"0")
        return std::nullopt;
    return value;
}

// Closes one block of properties. Only a block whose Id ends in ".timer" yields an entry, but the
// block is cleared either way, so no property carries over to the next unit. An empty block, as
// left by two blank lines in a row, adds nothing.
void appendTimer(QHash<QString, QString>& block, QList<LinuxTimerEntry>& entries)
{
    const auto id = block.constFind(QStringLiteral("Id"));
    if (id != block.cend() && id->endsWith(QLatin1String(".timer"))) {
        LinuxTimerEntry entry;
        entry.unit = *id;
        entry.activates = timerValue(block, QStringLiteral("Unit"));
        entry.next = timerValue(block, QStringLiteral("NextElapseUSecRealtime"));
        entry.last = timerValue(block, QStringLiteral("LastTriggerUSec"));
        entry.description = timerValue(block, QStringLiteral("Description"));
        entries.append(std::move(entry));
    }
    block.clear();
}

QString timeOfDay(std::int64_t hour, std::int64_t minute)
{
    return QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
}

// `day` must be 0 to 7; it indexes the table unchecked, so the caller tests the range first.
// Sunday stands at both ends because cron accepts 0 as well as 7 for it.
QString weekdayName(std::int64_t day)
{
    static const char* const names[] = {TW_TEXT("日"), TW_TEXT("一"), TW_TEXT("二"), TW_TEXT("三"), TW_TEXT("四"), TW_TEXT("五"), TW_TEXT("六"), TW_TEXT("日")};
    return localized(names[day]);
}

} // namespace

// These texts are part of the identifiers and also the sort key in parsePorts, where they put tcp
// before udp on the same port.
QString linuxProtoRawValue(LinuxListeningPort::Proto proto)
{
    return proto == LinuxListeningPort::Proto::tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
}

std::optional<LinuxListeningPort::Proto> linuxProtoFromRawValue(const QString& rawValue)
{
    if (rawValue == u"tcp")
        return LinuxListeningPort::Proto::tcp;
    if (rawValue == u"udp")
        return LinuxListeningPort::Proto::udp;
    return std::nullopt;
}

// parsePorts removes duplicates by this key, so two sockets that differ only in their owning
// process count as one.
QString LinuxListeningPort::identifier() const
{
    return linuxProtoRawValue(proto) + QLatin1Char('|') + address + QLatin1Char('|') + QString::number(port);
}

double LinuxMountUsage::usageRatio() const
{
    return diskUsedShare(usedBytes, availableBytes).value_or(0.0);
}

// The index keeps two identical crontab lines apart.
QString LinuxCronEntry::identifier() const
{
    return QString::number(index) + QLatin1Char('|') + schedule + QLatin1Char('|') + command;
}

QString LinuxLoginSession::identifier() const
{
    return user + QLatin1Char('|') + terminal + QLatin1Char('|') + since;
}

// The loopback flag belongs to the key because one protocol and port can form two groups, one on
// loopback and one not.
QString LinuxListeningPortGroup::identifier() const
{
    return linuxProtoRawValue(proto) + QLatin1Char('|') + QString::number(port) + QLatin1Char('|')
        + (isLoopbackOnly ? QLatin1String("true") : QLatin1String("false"));
}

// Tries the fixed words first, then matches the five fields against a few shapes. The order of the
// tests matters: the later ones rely on the earlier ones having returned. Lists, ranges and names,
// such as "1-5" or "mon" as the weekday, are not plain integers and end up absent.
std::optional<QString> LinuxCronEntry::scheduleDescription() const
{
    static const QHash<QString, const char*> words = {
        {QStringLiteral("@reboot"), TW_TEXT("开机时")},         {QStringLiteral("@hourly"), TW_TEXT("每小时")},
        {QStringLiteral("@daily"), TW_TEXT("每天 0 点")},       {QStringLiteral("@midnight"), TW_TEXT("每天 0 点")},
        {QStringLiteral("@weekly"), TW_TEXT("每周日 0 点")},    {QStringLiteral("@monthly"), TW_TEXT("每月 1 日 0 点")},
        {QStringLiteral("@yearly"), TW_TEXT("每年 1 月 1 日")}, {QStringLiteral("@annually"), TW_TEXT("每年 1 月 1 日")},
    };
    if (const auto word = words.constFind(schedule); word != words.cend())
        return localized(word.value());

    const QStringList fields = schedule.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() != 5)
        return std::nullopt;
    const QString& minute = fields.at(0);
    const QString& hour = fields.at(1);
    const QString& day = fields.at(2);
    const QString& month = fields.at(3);
    const QString& weekday = fields.at(4);
    const auto star = [](const QString& field) { return field == u"*"; };
    const std::optional<std::int64_t> m = decimalInteger(minute);
    const std::optional<std::int64_t> h = decimalInteger(hour);

    if (minute.startsWith(QLatin1String("*/")) && star(hour) && star(day) && star(month) && star(weekday))
        return localized("每 %@ 分钟", {minute.mid(2)});
    // From here on the minute is a plain number and the month is unrestricted, so `*m` may be read
    // below.
    if (!m || !star(month))
        return std::nullopt;
    if (star(hour) && star(day) && star(weekday))
        return localized("每小时第 %lld 分", {static_cast<long long>(*m)});
    if (hour.startsWith(QLatin1String("*/")) && star(day) && star(weekday))
        return localized("每 %@ 小时（第 %lld 分）", {hour.mid(2), static_cast<long long>(*m)});
    if (!h)
        return std::nullopt;
    if (star(day) && star(weekday))
        return localized("每天 %@", {timeOfDay(*h, *m)});
    if (star(day)) {
        const std::optional<std::int64_t> w = decimalInteger(weekday);
        // Keeps the index within weekdayName's table. "30 2 * * 1" passes with 1 and a time of
        // "02:30".
        if (!w || *w < 0 || *w > 7)
            return std::nullopt;
        return localized("每周%@ %@", {weekdayName(*w), timeOfDay(*h, *m)});
    }
    if (star(weekday)) {
        const std::optional<std::int64_t> d = decimalInteger(day);
        if (!d)
            return std::nullopt;
        return localized("每月 %lld 日 %@", {static_cast<long long>(*d), timeOfDay(*h, *m)});
    }
    // Both day and weekday are restricted here. Cron then runs when either one matches, which none
    // of the phrases expresses.
    return std::nullopt;
}

namespace LinuxSystemInspectionParser {

QStringList splitOnBlanks(const QString& line)
{
    QStringList fields;
    QString current;
    for (const QChar c : line) {
        if (c == u' ' || c == u'\t') {
            if (!current.isEmpty())
                fields.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last field has no blank after it to close it.
    if (!current.isEmpty())
        fields.append(current);
    return fields;
}

// Walks the output once with `current` as the open section: a marker line changes it, and other
// lines are added to it. Text before the first marker or after END, such as a login banner, has no
// open section and is dropped.
QMap<QString, Section> sections(const QString& output)
{
    QMap<QString, Section> result;
    std::optional<QString> current;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("@@TW-"))) {
            // The marker prefix is five characters long. The second trim removes a trailing
            // carriage return, which trimmedBlanks leaves in place and which would make the name
            // match nothing.
            const QString name = trimmedBlanks(line.mid(5)).trimmed();
            if (name == u"UNAVAILABLE") {
                // Flags the open section instead of starting a new one; without an open section
                // the marker has no effect.
                if (current)
                    result[*current].unavailable = true;
            } else if (name == u"END") {
                current.reset();
            } else {
                // Inserting at the marker makes a section without lines still count as present, so
                // it becomes an empty list rather than an absent one. A repeated name replaces
                // what was collected before.
                result.insert(name, Section{});
                current = name;
            }
            continue;
        }
        if (current)
            result[*current].lines.append(line);
    }
    return result;
}

std::optional<std::pair<QString, std::int64_t>> splitAddress(const QString& field)
{
    // The last colon is the separator because IPv6 addresses contain colons themselves: "[::]:22"
    // splits into "[::]" and 22.
    const qsizetype colon = field.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const std::optional<std::int64_t> port = decimalInteger(field.mid(colon + 1));
    // A TCP or UDP port is 16 bits; anything else is no port.
    if (!port || *port <= 0 || *port > 65535)
        return std::nullopt;
    QString address = field.left(colon);
    if (const qsizetype percent = address.indexOf(QLatin1Char('%')); percent >= 0)
        address.truncate(percent);
    if (address.isEmpty() || address == u"*")
        address = QStringLiteral("0.0.0.0");
    return std::make_pair(address, *port);
}

// Reads only the first owner: users:(("nginx",pid=812,fd=6),("nginx",pid=811,fd=6)) gives "nginx"
// and 812. Name and id are independent, so an empty name or a missing id leaves just that half
// absent.
std::pair<std::optional<QString>, std::optional<std::int64_t>> processOwner(const QString& text)
{
    const qsizetype opening = text.indexOf(QLatin1String("((\""));
    if (opening < 0)
        return {};
    const qsizetype nameStart = opening + 3;
    const qsizetype nameEnd = text.indexOf(QLatin1Char('"'), nameStart);
    if (nameEnd < 0)
        return {};
    std::optional<QString> name;
    if (nameEnd > nameStart)
        name = text.mid(nameStart, nameEnd - nameStart);
    std::optional<std::int64_t> pid;
    const qsizetype pidAt = text.indexOf(QLatin1String("pid="), nameStart);
    if (pidAt >= 0) {
        qsizetype end = pidAt + 4;
        while (end < text.size() && text.at(end) >= u'0' && text.at(end) <= u'9')
            ++end;
        // When no digit follows "pid=", the slice is empty and the id stays absent.
        pid = decimalInteger(QStringView(text).mid(pidAt + 4, end - pidAt - 4));
    }
    return {name, pid};
}

// Takes the protocol from column 0, the state from 1, the local address from 4 and the owner from
// 6 on. A heading line drops out because its first word is no protocol.
QList<LinuxListeningPort> parsePorts(const QStringList& lines)
{
    QList<LinuxListeningPort> ports;
    QSet<QString> seen;
    for (const QString& line : lines) {
        const QStringList fields = splitOnBlanks(line);
        if (fields.size() < 5)
            continue;
        const QString netid = fields.at(0).toLower();
        const QString state = fields.at(1).toUpper();
        LinuxListeningPort port;
        // The prefix test also admits "tcp6" and "udp6". UDP has no listening state, and a bound
        // socket without a peer is shown as UNCONN, so that state is accepted for it.
        if (netid.startsWith(QLatin1String("tcp")) && state == u"LISTEN")
            port.proto = LinuxListeningPort::Proto::tcp;
        else if (netid.startsWith(QLatin1String("udp")) && (state == u"UNCONN" || state == u"LISTEN"))
            port.proto = LinuxListeningPort::Proto::udp;
        else
            continue;
        const auto local = splitAddress(fields.at(4));
        if (!local)
            continue;
        port.address = local->first;
        port.port = local->second;
        // A process name may contain blanks and so be spread over several fields, hence the
        // rejoining. With fewer than seven fields there is no owner to read.
        const auto [name, pid] = processOwner(fields.size() >= 7 ? joined(fields, 6) : QString());
        port.process = name;
        port.pid = pid;
        if (seen.contains(port.identifier()))
            continue;
        seen.insert(port.identifier());
        ports.append(std::move(port));
    }
    // Sorts by port, then protocol, then address as text. groupPorts keeps the order of first
    // appearance, so this order also decides the order of its groups.
    std::stable_sort(ports.begin(), ports.end(), [](const LinuxListeningPort& a, const LinuxListeningPort& b) {
        if (a.port != b.port)
            return a.port < b.port;
        if (a.proto != b.proto)
            return linuxProtoRawValue(a.proto) < linuxProtoRawValue(b.proto);
        return a.address < b.address;
    });
    return ports;
}

// Expects file system, type, total, used, available, percentage and mount point. The percentage is
// left unread, since usageRatio() works from the sizes. A heading line fails on its non-numeric
// size columns.
std::optional<LinuxMountUsage> parseMount(const QString& line, QSet<QString>& taken)
{
    const QStringList fields = splitOnBlanks(line);
    if (fields.size() < 7)
        return std::nullopt;
    const std::optional<std::int64_t> total = decimalInteger(fields.at(2));
    const std::optional<std::int64_t> used = decimalInteger(fields.at(3));
    const std::optional<std::int64_t> available = decimalInteger(fields.at(4));
    if (!total || !used || !available)
        return std::nullopt;
    // Sizes come in KiB; one that is negative or does not fit in bytes is
    // no real file system.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1024;
    // Has to pass before the multiplications below: 9007199254740991 KiB is the largest count
    // whose size in bytes still fits in 64 bits.
    for (const std::int64_t blocks : {*total, *used, *available}) {
        if (blocks < 0 || blocks > limit)
            return std::nullopt;
    }
    // A mount point may contain spaces, so "/mnt/my disk" arrives as two fields and is put
    // together again.
    const QString mountPoint = joined(fields, 6);
    if (taken.contains(mountPoint))
        return std::nullopt;
    // Recorded only after the sizes have passed, so an unreadable line does not block a later good
    // one for the same mount point.
    taken.insert(mountPoint);
    LinuxMountUsage mount;
    mount.filesystem = fields.at(0);
    mount.type = fields.at(1);
    mount.totalBytes = *total * 1024;
    mount.usedBytes = *used * 1024;
    mount.availableBytes = *available * 1024;
    mount.mountPoint = mountPoint;
    return mount;
}

// Reads blocks of key=value lines separated by blank lines, one block per unit. When a unit occurs
// twice, its first block wins.
QList<LinuxTimerEntry> parseTimers(const QStringList& lines)
{
    QList<LinuxTimerEntry> entries;
    QHash<QString, QString> block;
    for (const QString& line : lines) {
        if (trimmedBlanks(line).trimmed().isEmpty()) {
            appendTimer(block, entries);
            continue;
        }
        // Splits at the first equals sign, so a value that contains another one, as a description
        // may, stays whole.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        block.insert(line.left(equals), line.mid(equals + 1));
    }
    // The last block may end with the text instead of a blank line. If a blank line did close it,
    // the block is empty and this adds nothing.
    appendTimer(block, entries);
    QList<LinuxTimerEntry> unique;
    QSet<QString> seen;
    for (LinuxTimerEntry& entry : entries) {
        if (seen.contains(entry.unit))
            continue;
        // The name is recorded before the entry is moved away, as it must not be relied on
        // afterwards.
        seen.insert(entry.unit);
        unique.append(std::move(entry));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const LinuxTimerEntry& a, const LinuxTimerEntry& b) { return a.unit < b.unit; });
    return unique;
}

QList<LinuxCronEntry> parseCron(const QStringList& lines)
{
    QList<LinuxCronEntry> entries;
    for (const QString& line : lines) {
        const QString trimmed = trimmedBlanks(line);
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = splitOnBlanks(trimmed);
        if (fields.size() < 2)
            continue;
        const QString& first = fields.first();
        // Skips environment settings such as "MAILTO=root". Only the first field is tested, so an
        // equals sign inside a command does no harm.
        if (first.contains(QLatin1Char('=')) && !first.startsWith(QLatin1Char('@')))
            continue;
        LinuxCronEntry entry;
        if (first.startsWith(QLatin1Char('@'))) {
            entry.schedule = first;
            entry.command = joined(fields, 1);
        } else {
            if (fields.size() < 6)
                continue;
            entry.schedule = fields.mid(0, 5).join(QLatin1Char(' '));
            entry.command = joined(fields, 5);
        }
        // Counts the entries kept, not the lines of the crontab, so skipped comments leave no
        // gaps.
        entry.index = entries.size();
        entries.append(std::move(entry));
    }
    return entries;
}

// Reads user, terminal, a time of one or more fields and an optional origin in parentheses. The
// minimum of four fields leaves at least two in `time`, so taking its last one is valid and one
// remains even after the origin is removed.
std::optional<LinuxLoginSession> parseSession(const QString& line)
{
    QStringList fields = splitOnBlanks(line);
    if (fields.size() < 4)
        return std::nullopt;
    LinuxLoginSession session;
    session.user = fields.at(0);
    session.terminal = fields.at(1);
    QStringList time = fields.mid(2);
    const QString& last = time.last();
    if (last.startsWith(QLatin1Char('(')) && last.endsWith(QLatin1Char(')')) && last.size() >= 2) {
        const QString origin = last.mid(1, last.size() - 2);
        if (!origin.isEmpty())
            session.origin = origin;
        // `last` refers into this list and must not be used after the removal; the origin was
        // copied out before. An empty "()" is removed as well but leaves the origin absent.
        time.removeLast();
    }
    session.since = time.join(QLatin1Char(' '));
    return session;
}

// Each list is set only when its section was found, which keeps "not reported" distinct from
// "reported, but empty".
LinuxSystemInspection parse(const QString& output, Date collectedAt)
{
    const QMap<QString, Section> found = sections(output);
    LinuxSystemInspection inspection;
    inspection.collectedAt = collectedAt;
    if (const auto ports = found.constFind(QStringLiteral("PORTS")); ports != found.cend() && !ports->unavailable)
        inspection.ports = parsePorts(ports->lines);
    if (const auto mounts = found.constFind(QStringLiteral("MOUNTS")); mounts != found.cend()) {
        QList<LinuxMountUsage> list;
        QSet<QString> taken;
        for (const QString& line : mounts->lines) {
            if (std::optional<LinuxMountUsage> mount = parseMount(line, taken))
                list.append(std::move(*mount));
        }
        // Fullest file system first; the stable sort keeps the order of the output among equal
        // shares.
        std::stable_sort(list.begin(), list.end(), [](const LinuxMountUsage& a, const LinuxMountUsage& b) {
            return a.usageRatio() > b.usageRatio();
        });
        inspection.mounts = std::move(list);
    }
    if (const auto timers = found.constFind(QStringLiteral("TIMERS")); timers != found.cend() && !timers->unavailable)
        inspection.timers = parseTimers(timers->lines);
    if (const auto cron = found.constFind(QStringLiteral("CRON")); cron != found.cend() && !cron->unavailable)
        inspection.cronJobs = parseCron(cron->lines);
    if (const auto sessions = found.constFind(QStringLiteral("SESSIONS")); sessions != found.cend()) {
        QList<LinuxLoginSession> list;
        for (const QString& line : sessions->lines) {
            if (std::optional<LinuxLoginSession> session = parseSession(line))
                list.append(std::move(*session));
        }
        inspection.sessions = std::move(list);
    }
    return inspection;
}

// Compares text only. Both "::1" and "[::1]" are listed because splitAddress keeps the brackets of
// an IPv6 address.
bool isLoopbackAddress(const QString& address)
{
    return address.startsWith(QLatin1String("127.")) || address == u"::1" || address == u"[::1]"
        || address.startsWith(QLatin1String("localhost"));
}

QList<LinuxListeningPortGroup> groupPorts(const QList<LinuxListeningPort>& ports)
{
    QList<QString> order;
    QHash<QString, QList<LinuxListeningPort>> members;
    for (const LinuxListeningPort& port : ports) {
        const QString key = linuxProtoRawValue(port.proto) + QLatin1Char('|') + QString::number(port.port)
            + QLatin1Char('|') + (isLoopbackAddress(port.address) ? QLatin1String("true") : QLatin1String("false"));
        if (!members.contains(key))
            order.append(key);
        members[key].append(port);
    }
    QList<LinuxListeningPortGroup> groups;
    for (const QString& key : order) {
        const QList<LinuxListeningPort>& list = members.value(key);
        LinuxListeningPortGroup group;
        // A key is recorded only together with a socket, so the list is never empty, and any
        // member can supply these three values because they make up the key.
        group.proto = list.first().proto;
        group.port = list.first().port;
        group.isLoopbackOnly = isLoopbackAddress(list.first().address);
        for (const LinuxListeningPort& member : list) {
            group.addresses.append(member.address);
            // Name and id come from the same socket, the first one with a known name, so the pair
            // is never mixed from two processes.
            if (!group.process && member.process) {
                group.process = member.process;
                group.pid = member.pid;
            }
        }
        groups.append(std::move(group));
    }
    return groups;
}

// Judges the port number alone, without protocol or address. A caller that wants to flag only
// reachable ports has to combine it with the group's loopback flag.
std::optional<QString> riskLabel(std::int64_t port)
{
    switch (port) {
    case 21:
        return localized("FTP 明文传输");
    case 23:
        return localized("Telnet 明文登录");
    case 139:
    case 445:
        return localized("SMB 文件共享");
    case 2375:
        return localized("Docker API 未加密");
    case 3306:
        return localized("MySQL 数据库");
    case 3389:
        return localized("远程桌面");
    case 5432:
        return localized("PostgreSQL 数据库");
    case 6379:
        return localized("Redis（常无密码）");
    case 9200:
        return QStringLiteral("Elasticsearch");
    case 11211:
        return QStringLiteral("Memcached");
    case 27017:
        return localized("MongoDB 数据库");
    default:
        return std::nullopt;
    }
}

} // namespace LinuxSystemInspectionParser

} // namespace tw
