#pragma once

// Checks a record's JSON coding against its own field list
// (json::Codec<T>::fields(), see foundation/Json.h).

#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tw::test {

namespace detail {

template <class T, class Field>
void checkRecordField(const T& sample, const Json& encoded, const Field& field)
{
    SCOPED_TRACE(std::string("key ") + field.key);
    ASSERT_TRUE(encoded.contains(field.key)) << "the sample must set every field";
    Json missing = encoded;
    missing.erase(field.key);
    Json null = encoded;
    null[field.key] = nullptr;
    for (const Json* document : {&missing, &null}) {
        SCOPED_TRACE(document == &missing ? "missing" : "null");
        if constexpr (Field::presence == json::FieldPresence::required) {
            try {
                json::decode<T>(*document, "record");
                ADD_FAILURE() << "decoded without a required key";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.path(), std::string("record.") + field.key);
            }
        } else {
            T expected = sample;
            if constexpr (Field::presence == json::FieldPresence::optional)
                expected.*field.member = std::nullopt;
            else
                expected.*field.member = field.fallback;
            EXPECT_EQ(json::decode<T>(*document, "record"), expected);
        }
    }
    if constexpr (Field::presence == json::FieldPresence::optional) {
        T absent = sample;
        absent.*field.member = std::nullopt;
        EXPECT_FALSE(json::encode(absent).contains(field.key)) << "an absent value is left out";
    }
}

} // namespace detail

// `sample` sets every field (optionals present, defaulted fields unlike their
// default). Checks that it survives encoding, serialising and decoding; that
// each required key, missing or null, fails with a DecodingError naming its
// path; that each optional key, missing or null, reads as absent and an absent
// value is left out; and that each defaulted key reads as its default.
template <class T>
void expectRecordCoding(const T& sample)
{
    const Json encoded = json::encode(sample);
    EXPECT_EQ(json::decode<T>(encoded, "record"), sample);
    EXPECT_EQ(json::decodeBytes<T>(json::encodeBytes(sample)), sample);
    std::apply([&](const auto&... fields) { (detail::checkRecordField(sample, encoded, fields), ...); },
               json::Codec<T>::fields());
    EXPECT_EQ(encoded.size(), std::tuple_size_v<decltype(json::Codec<T>::fields())>) << "one key per field";
}

} // namespace tw::test
