// The rules read by hand (the credential pairs, URL user information, a
// query's credentials, options, password hashes, values piped into
// commands that read a password on standard input, XML elements) against
// their own expressions: on every line of a table and of texts made of the
// pieces those expressions turn on, from every character of the line, the
// reader finds the match RE2 finds, where RE2 finds it, with the bounds of
// what stays.

#include "foundation/SecretRedactionParts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tw::redaction {
namespace {

using namespace std::string_literals;

// What the reader of `reader` finds from `from`: [start, end), then where
// what stays ends (the user information's "://", the hash's name and
// colon, the element's name), or for the standard input where the value
// starts and ends.
std::optional<std::vector<std::size_t>> byHand(Reader reader, std::string_view line, std::size_t from)
{
    switch (reader) {
    case Reader::pair:
    case Reader::queryName:
    case Reader::option: {
        const std::optional<Range> found = reader == Reader::pair ? pairMatchAt(line, from)
            : reader == Reader::option                           ? optionMatchAt(line, from)
                                                                  : queryNameMatchAt(line, from);
        if (!found)
            return std::nullopt;
        return std::vector<std::size_t>{found->first, found->second};
    }
    case Reader::userInfo:
    case Reader::passwordHash:
    case Reader::element: {
        const std::optional<std::array<std::size_t, 3>> found = reader == Reader::userInfo ? userInfoMatchAt(line, from)
            : reader == Reader::passwordHash                                                 ? passwordHashMatchAt(line, from)
                                                                                             : elementMatchAt(line, from);
        if (!found)
            return std::nullopt;
        return std::vector<std::size_t>{(*found)[0], (*found)[2], (*found)[1]};
    }
    case Reader::standardInput: {
        const std::optional<std::array<std::size_t, 4>> found = standardInputMatchAt(line, from);
        if (!found)
            return std::nullopt;
        return std::vector<std::size_t>{(*found)[0], (*found)[3], (*found)[1], (*found)[2]};
    }
    case Reader::expression:
        break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::size_t>> byExpression(const RE2& expression, Reader reader, std::string_view line,
                                                     std::size_t from)
{
    re2::StringPiece groups[4];
    const int count = reader == Reader::userInfo        ? 2
        : reader == Reader::passwordHash || reader == Reader::element ? 3
        : reader == Reader::standardInput               ? 4
                                                        : 1;
    if (!expression.Match(re2::StringPiece(line.data(), line.size()), from, line.size(), RE2::UNANCHORED, groups, count))
        return std::nullopt;
    const auto at = [&](const re2::StringPiece& piece) { return std::size_t(piece.data() - line.data()); };
    std::vector<std::size_t> found{at(groups[0]), at(groups[0]) + groups[0].size()};
    if (reader == Reader::standardInput) {
        // The value between what stays before it and the pipe.
        found.push_back(at(groups[2]));
        found.push_back(at(groups[2]) + groups[2].size());
    } else if (count > 1) {
        // Where what stays ends: the scheme's "://", the name's colon, the
        // element's name.
        found.push_back(at(groups[count - 1]) + groups[count - 1].size());
    }
    return found;
}

// The lines: each reader's forms, with what makes its expression back off
// or look further (a Han separator inside a name, quotes and escaped quotes
// before a separator, "=>" and ":=", blanks of every kind, marks, letters
// the caseless expressions fold onto ASCII, a scheme after digits, user
// information with several "@").
const std::vector<std::string> lines{
    "password=x", "  DB_PASSWORD = 'x'", "\"api_key\": \"v\"", "{\\\"token\\\":\\\"v\\\"}", "a => b", "pw:=v",
    "密码为abc", "密码是为x", "為為為", "为x", "名前：値", "ｘ＝y", "caf\xC3\xA9" "2\xCC\x81" "=v", "k\xC2\xA0:\xE3\x80\x80v",
    "a\x00=b"s, "a\t:\tb", "x: y: z", "a\\'=b", "a\\x=b", "-.-_=", "\xF0\x9F\x98\x80" "key=1", "\xE2\x80\x83=x",
    "postgres://app:pw@db/app", "1a://u@h", "a+b.c-d://x@y@z/w", "a://@h", "://x@y", "x a://b c@d", "ab://x/cd://y@",
    "s3://k:v@h?x=1#f", "a://b\x0B" "c@d", "a://b\x00" "c@d"s, "http://h/p?a=1&key=2&SIG=3&x-amz-signature=4",
    "?\xE2\x84\xAA" "ey=1", "&pa\xC5\xBFs=2", "?keys=1&key1=2&=3&key=", "??key==", "https://h?signature=&token=t",
    "--password x", "-p x", " -storepass\tx", "app --api-key=x --token  y", "a\xC2\xA0-token v", "x\xE3\x80\x80--k v",
    "--1 x", "- x", "--\xE2\x84\xAA" "ey v", "-\xC5\xBF" "x y", "---a b", "a-b c", "-a-", "--a_b-c  ", "\x00-p\x00v"s,
    "alice:$apr1$r31$HqJZ/", "=u:!!$6$s$h", "a:$123456789$x", "a:$$x", "a:$1$", "\"b.c@d-e:{SSHA}W6ph=", "x u:{SHA256}h",
    "u:{SHA2}h", "u:{PBKDF2-SHA512}1$a", "u:{PBKDF2 u:{PBKDF2}x", "-a:$1$x", ".a:$1$x", " a@b:$2y$10$h:z", "a:$1$x\"y",
    "'u:$1$x 'v:$1$y", "a:$A$x", "u:{MD5}", "a:b:$1$x",
    "echo x | sudo -S id", "echo 'a b' | sudo -S -p '' id", "printf '%s\\n' \"p w\" | sudo -kS x",
    "echo -n -e pw | chpasswd", "echo -n | sudo -S", "echo -n5 | sudo -S", "echo -n -e | sudo -S",
    "echo \xE3\x80\x80| sudo -S", "echo \xE3\x80\x80\xC2\xA0 -x \xE3\x80\x80| sudo -S", "echo \x00x|sudo -S"s,
    "echo \"a\\\"|b\" | sudo -S", "echo \"a\\", "echo 'a|b' | sudo -S x", "echo 'a|b | sudo -S",
    "echo x | /usr/sbin/chpasswd", "echo x | a/chpasswd/chpasswd", "echo x | /chpasswdx/chpasswd", "echo x | chpasswdx",
    "echo x | passwd --stdin u --stdin", "echo x | passwd u; --stdin", "echo x | smbpasswd -a -s u",
    "echo x | htpasswd -c -i f u", "echo x | docker login -u u --password-stdin", "echo x | podman x",
    "echo x | cryptsetup open", "echo x | kinit u", "echo x | openssl enc -pass stdin", "echo x | sudo -s",
    "echo x | sudo -A -S -SuS y -Sa", "echo x ; y | sudo -S", "echo x &| sudo -S", "xecho x | sudo -S",
    "_echo x | sudo -S", "-echo x | sudo -S", "echo -echo -echo x | sudo -S", "echo -a -echo5 | sudo -S",
    "echo x\r | sudo -S", "echo \fx | sudo -S", "echo \x0Bx | sudo -S", "echo x | sudo\xC2\xA0-S",
    "echo echo x | echo y | sudo -S", "echo x | y | sudo -S", "echo x | sudo -S\xE2\x80\x83-S",
    "echo \xC2\xA0| sudo -S", "echo \xE3\x80\x80\xC2\xA0| sudo -S", "echo echo 'a;b' | sudo -S",
    "<password>x</password>", "<Password type=\"t\">x</Password>", "<a\tb>", "<a\xC2\xA0" "b=c>", "<a b<c>",
    "<a b\r>", "<>", "< a>", "<:a.b-c_d>", "<\xE2\x84\xAA\xC5\xBF>", "<a", "<a b", "<a/>", "<<a>>", "<a>>",
};

// Texts made of the pieces the expressions turn on, a few thousand of
// them, the same every run.
std::vector<std::string> madeLines()
{
    const std::vector<std::string> pieces{
        "a", "pass", "Key", "=", ":", "：", "＝", "为", "是", "為", "\"", "'", "\\", " ", "\t", "\x00"s, "\xC2\xA0",
        "\xE3\x80\x80", "-", "--", "\xC3\xA9", "\xCC\x81", "7", "://", "@", "/", "?", "&", "\xE2\x84\xAA", "\xC5\xBF",
        "ey", "_", ".", ";", "=>", ":=", "token", "sig", "x-amz-", "\xE2\x80\x83", "\x0B", "#", "<", "`", "$",
        "$1$", "!", "{SSHA}", "{PBKDF2", "}", "u:",
        // The standard input's and the elements' pieces.
        "echo ", "printf", " -n", " -S", "|", " | ", "sudo", "sudo -S ", "/chpasswd", "chpasswd", "passwd", " --stdin",
        "smbpasswd", "htpasswd", " -i", " -s", "docker", "--password-stdin", "kinit", "openssl", "stdin", "\r", "\f",
        "<", ">", "<password>", "</password>", "<a ", "'a'", "\"a\\\"\""};
    std::mt19937 random(93);
    std::vector<std::string> made;
    for (int i = 0; i < 4000; ++i) {
        std::string line;
        const int count = 1 + int(random() % 12);
        for (int j = 0; j < count; ++j)
            line += pieces[random() % pieces.size()];
        made.push_back(line);
    }
    return made;
}

TEST(SecretRedactionReaders, eachFindsWhatItsExpressionFinds)
{
    std::vector<std::string> all = lines;
    const std::vector<std::string> made = madeLines();
    all.insert(all.end(), made.begin(), made.end());
    int readers = 0;
    for (const TableEntry& entry : table()) {
        if (entry.reader == Reader::expression)
            continue;
        ++readers;
        const std::unique_ptr<RE2> expression = compile(entry.rule.pattern.toStdString());
        ASSERT_TRUE(expression) << entry.rule.pattern.toStdString();
        for (const std::string& line : all)
            for (std::size_t from = 0; from <= line.size(); ++from) {
                if (from < line.size() && (std::uint8_t(line[from]) & 0xC0) == 0x80)
                    continue; // inside a character
                const auto expected = byExpression(*expression, entry.reader, line, from);
                const auto found = byHand(entry.reader, line, from);
                ASSERT_EQ(found, expected) << entry.rule.pattern.toStdString() << "\non: " << line << "\nfrom " << from;
            }
    }
    EXPECT_EQ(readers, 7);
}

} // namespace
} // namespace tw::redaction
