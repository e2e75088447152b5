#include "ai/llm/LLMWireJSON.h"

#include "ai/llm/LLMUTF8.h"
#include "foundation/JsonReading.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tw {

std::optional<std::int64_t> LLMWireJSON::integer() const
{
    if (type_ == Type::integer)
        return integer_;
    if (type_ == Type::number && wholeNumber_)
        return integer_;
    return std::nullopt;
}

const LLMWireJSON* LLMWireJSON::find(std::string_view key) const
{
    if (type_ != Type::object)
        return nullptr;
    for (size_t i = keys_.size(); i-- > 0;)
        if (keys_[i] == key)
            return &items_[i];
    return nullptr;
}

const LLMWireJSON* LLMWireJSON::objectAt(std::string_view key) const
{
    const LLMWireJSON* value = find(key);
    return value && value->isObject() ? value : nullptr;
}

std::optional<std::string_view> LLMWireJSON::textAt(std::string_view key) const
{
    const LLMWireJSON* value = find(key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->text_;
}

class LLMWireJSONParser {
public:
    static constexpr int kDepthLimit = json::maximumDepth;

    LLMWireJSONParser(std::string_view text, LLMWireJSON::Document& document)
        : p_(text.data()), end_(text.data() + text.size()), document_(document)
    {
    }

    bool run()
    {
        skipSpace();
        if (!value(document_.root_, 0))
            return false;
        skipSpace();
        return p_ == end_;
    }

private:
    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool literal(const char* word, size_t length)
    {
        if (size_t(end_ - p_) < length || std::memcmp(p_, word, length) != 0)
            return false;
        p_ += length;
        return true;
    }

    bool value(LLMWireJSON& out, int depth)
    {
        if (p_ >= end_)
            return false;
        switch (*p_) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"':
            out.type_ = LLMWireJSON::Type::string;
            return string(out.text_);
        case 't':
            out.type_ = LLMWireJSON::Type::boolean;
            out.boolean_ = true;
            return literal("true", 4);
        case 'f':
            out.type_ = LLMWireJSON::Type::boolean;
            return literal("false", 5);
        case 'n':
            out.type_ = LLMWireJSON::Type::null;
            return literal("null", 4);
        default:
            return number(out);
        }
    }

    bool object(LLMWireJSON& out, int depth)
    {
        if (depth > kDepthLimit)
            return false;
        out.type_ = LLMWireJSON::Type::object;
        ++p_; // '{'
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        while (true) {
            skipSpace();
            if (p_ >= end_ || *p_ != '"')
                return false;
            std::string_view key;
            if (!string(key))
                return false;
            skipSpace();
            if (p_ >= end_ || *p_ != ':')
                return false;
            ++p_;
            skipSpace();
            out.keys_.push_back(key);
            out.items_.emplace_back();
            if (!value(out.items_.back(), depth))
                return false;
            skipSpace();
            if (p_ >= end_)
                return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return false;
        }
    }

    bool array(LLMWireJSON& out, int depth)
    {
        if (depth > kDepthLimit)
            return false;
        out.type_ = LLMWireJSON::Type::array;
        ++p_; // '['
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        while (true) {
            skipSpace();
            out.items_.emplace_back();
            if (!value(out.items_.back(), depth))
                return false;
            skipSpace();
            if (p_ >= end_)
                return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            return false;
        }
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out)
    {
        if (end_ - p_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0)
                return false;
            out = out * 16 + unsigned(digit);
        }
        p_ += 4;
        return true;
    }

    static void appendUTF8(std::string& out, unsigned c)
    {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    // A string at p_ (on its opening quote). Without escapes it is a view of
    // the text; with them, an unescaped copy kept by the document.
    bool string(std::string_view& out)
    {
        ++p_; // '"'
        const char* start = p_;
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, size_t(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\')
                break;
            if (c < 0x20)
                return false;
            ++p_;
        }
        if (p_ >= end_)
            return false;
        std::string& copy = document_.strings_.emplace_back(start, size_t(p_ - start));
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                out = copy;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                copy += char(c);
                ++p_;
                continue;
            }
            if (++p_ >= end_)
                return false;
            const char escape = *p_++;
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                copy += escape;
                break;
            case 'b':
                copy += '\b';
                break;
            case 'f':
                copy += '\f';
                break;
            case 'n':
                copy += '\n';
                break;
            case 'r':
                copy += '\r';
                break;
            case 't':
                copy += '\t';
                break;
            case 'u': {
                unsigned unit = 0;
                if (!hex4(unit))
                    return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false; // a low surrogate first
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        return false;
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(copy, unit);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool number(LLMWireJSON& out)
    {
        const char* start = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ >= end_)
            return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        } else {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            const char* digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
            if (p_ == digits)
                return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            const char* digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
            if (p_ == digits)
                return false;
        }
        if (integral) {
            std::int64_t value = 0;
            const auto result = std::from_chars(start, p_, value);
            if (result.ec == std::errc() && result.ptr == p_) {
                out.type_ = LLMWireJSON::Type::integer;
                out.integer_ = value;
                out.number_ = double(value);
                return true;
            }
        }
        double value = 0;
        const auto result = std::from_chars(start, p_, value);
        if (result.ec != std::errc() || result.ptr != p_ || !std::isfinite(value))
            return false;
        out.type_ = LLMWireJSON::Type::number;
        out.number_ = value;
        if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            out.wholeNumber_ = true;
            out.integer_ = static_cast<std::int64_t>(value);
        }
        return true;
    }

    const char* p_;
    const char* end_;
    LLMWireJSON::Document& document_;
};

bool LLMWireJSON::parse(std::string_view json, Document& into)
{
    into.root_ = LLMWireJSON();
    into.strings_.clear();
    if (!utf8::isValid(json.data(), json.size()))
        return false;
    return LLMWireJSONParser(json, into).run();
}

} // namespace tw
