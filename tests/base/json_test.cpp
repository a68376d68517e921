#include "base/json.hpp"

#include <gtest/gtest.h>

using namespace karvo;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth)
{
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
    EXPECT_NE(f.unsigned_int("n", 10).error().message().find("`n`"), std::string::npos);
    EXPECT_NE(f.unsigned_int("big", 65535).error().message().find("`big`"), std::string::npos);
    EXPECT_EQ(*f.boolean_or("absent", true), true);
    EXPECT_FALSE(json::Fields::of(json::Value::array(), "struct T"));
}

TEST(StrictJson, SyntaxErrorsAreErrorsNotExceptions)
{
    for (const char* text : {"", "{", "{\"a\":1} x", "nul", "{\"a\":\"\xff\"}"}) EXPECT_FALSE(json::parse_strict(text)) << text;
}
