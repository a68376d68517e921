/*
 * Tests the strict JSON reader: duplicate keys are refused at every depth, field accessors name
 * the offending key, and malformed text comes back as an error value. It also checks the
 * value-count and depth limits with their fault kinds, and that large real shapes fit the default
 * limits. parse_bounded returns a variant holding a Refusal, and parse_strict must report the same
 * message.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

using namespace karvo;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth)
{
    // The duplicate sits at the top level, inside a nested object and inside an array element.
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"c":1,"c":2}])"}) {
        auto r = json::parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message().find("duplicate field"), std::string::npos) << r.error().message();
    }
    // The same key in sibling objects is fine.
    EXPECT_TRUE(json::parse_strict(R"({"a":{"k":1},"b":{"k":2}})"));
}

TEST(StrictJson, FieldErrorsNameTheKey)
{
    auto v = *json::parse_strict(R"({"name":5,"flag":"yes","n":-1,"big":70000})");
    auto f = *json::Fields::of(v, "struct T");
    EXPECT_EQ(f.string("missing").error().message(), "missing field `missing`");
    EXPECT_NE(f.string("name").error().message().find("`name`"), std::string::npos);
    EXPECT_NE(f.boolean("flag").error().message().find("`flag`"), std::string::npos);
    // A negative value and one above the given maximum (70000 > 65535) both fail and name the key.
    EXPECT_NE(f.unsigned_int("n", 10).error().message().find("`n`"), std::string::npos);
    EXPECT_NE(f.unsigned_int("big", 65535).error().message().find("`big`"), std::string::npos);
    // The default applies only when the key is absent.
    EXPECT_EQ(*f.boolean_or("absent", true), true);
    // A value that is not an object has no fields.
    EXPECT_FALSE(json::Fields::of(json::Value::array(), "struct T"));
}

TEST(StrictJson, SyntaxErrorsAreErrorsNotExceptions)
{
    for (const char* text : {"", "{", "{\"a\":1} x", "nul", "{\"a\":\"\xff\"}"}) EXPECT_FALSE(json::parse_strict(text)) << text;
}

namespace {

std::string repeat(std::string_view piece, std::size_t n)
{
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(StrictJson, HostileShapesAreRefusedByTheirLimit)
{
    struct Case {
        std::string text;
        json::Fault fault;
        std::string message;
    };
    const Case cases[] = {
        // 100,000 empty objects: the shape whose reading used to grow with the square of its size.
        {"[" + repeat("{},", 99999) + "{}]", json::Fault::too_many_values, "JSON document holds more than 65536 values"},
        {"{\"a\":[" + repeat("1,", 70000) + "1]}", json::Fault::too_many_values, "JSON document holds more than 65536 values"},
        {repeat("{\"a\":", 100000), json::Fault::too_deep, "JSON nested more than 64 levels deep"},
        {std::string(5000000, '['), json::Fault::too_deep, "JSON nested more than 64 levels deep"},
        {R"({"k":[{"k":1,"k":2}]})", json::Fault::duplicate_key, "duplicate field `k`"},
        {"[1,", json::Fault::syntax, ""},
    };
    for (const auto& c : cases) {
        auto r = json::parse_bounded(c.text);
        // A null pointer here means the text was accepted.
        auto* refusal = std::get_if<json::Refusal>(&r);
        ASSERT_NE(refusal, nullptr) << c.text.substr(0, 40);
        EXPECT_EQ(refusal->fault, c.fault) << refusal->message;
        // Syntax messages are not fixed, so an empty expected message checks only the fault.
        if (!c.message.empty()) {
            EXPECT_EQ(refusal->message, c.message);
        }
        // parse_strict must give the same message, so both entry points share the same limits.
        EXPECT_EQ(json::parse_strict(c.text).error().message(), refusal->message);
    }
}

TEST(StrictJson, EveryLegitimateShapeFitsTheDefaults)
{
    // A clip of 262,144 bytes with every byte escaped, and a peer list of a thousand devices.
    auto clip = json::parse_strict("{\"text\":\"" + repeat("\\u0001", 262144) + "\"}");
    ASSERT_TRUE(clip) << clip.error().message();
    EXPECT_EQ((*clip)["text"].get<std::string>().size(), 262144u);
    std::string peers = R"({"me":{"id":1,"name":"a","user":"u"},"console_url":"x","peers":[)";
    for (int i = 0; i < 1000; ++i)
        peers += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
                 R"(,"name":"n","os":"linux","pubkey":"k","online":true,"last_seen":5})";
    peers += "]}";
    auto list = json::parse_strict(peers);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)["peers"].size(), 1000u);
    // Exactly at the limits.
    EXPECT_TRUE(json::parse_strict(repeat("[", 64) + repeat("]", 64)));
    // 64 nested arrays pass and 65 fail.
    EXPECT_FALSE(json::parse_strict(repeat("[", 65) + repeat("]", 65)));
    // 65535 zeros plus the outer array make 65536 values, exactly the limit.
    EXPECT_TRUE(json::parse_strict("[" + repeat("0,", 65534) + "0]"));
    // The same document built by the library's own reader.
    const char* mixed = R"({"a":[1,-2,3.5,"x",null,true,{"b":{}}],"c":{"d":[]},"e":18446744073709551615})";
    // Includes the largest unsigned 64-bit number, which must survive as the library's own reader
    // keeps it.
    EXPECT_EQ(*json::parse_strict(mixed), json::Value::parse(mixed));
}

TEST(StrictJson, AnOutermostArrayCanBeCapped)
{
    json::Limits limits;
    limits.max_top_items = 3;
    // The cap counts only the outermost array: the nested array holds four items but passes,
    // because the outer array holds three.
    EXPECT_TRUE(json::parse_strict("[[1,2,3,4],2,3]", limits));
    auto r = json::parse_bounded("[1,2,3,4]", limits);
    ASSERT_TRUE(std::holds_alternative<json::Refusal>(r));
    EXPECT_EQ(std::get<json::Refusal>(r).fault, json::Fault::too_many_top_items);
    EXPECT_EQ(std::get<json::Refusal>(r).message, "the outermost array holds more than 3 items");
}
