#include "base/log.hpp"

#include <gtest/gtest.h>

using karvo::log::Filter;
using karvo::log::Level;

TEST(LogFilter, DefaultIsInfoForOurTargetsAndWarnForOthers)
{
    auto f = Filter::default_filter();
    struct Case {
        Level level;
        const char* target;
        bool enabled;
    };
    // Prefixes match by whole path segment: "karvo::mesh" follows the "karvo" rule at info, while
    // "karvox" is not under "karvo" and falls to the warn level used for every other target.
    const Case cases[] = {
        {Level::info, "karvo", true},       {Level::info, "karvo::mesh", true},  {Level::debug, "karvo::mesh", false},
        {Level::info, "karvox", false},     {Level::warn, "karvox", true},       {Level::info, "hyper", false},
        {Level::error, "other", true},
    };
    for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target;
}

TEST(LogFilter, LongestPrefixWinsAndBadSpecsAreRejected)
{
    // The bare "error" entry sets the level for targets that no prefix matches, so "other" at warn
    // is off; the space after the first comma is accepted.
    auto f = *Filter::parse("karvo=warn, karvo::mesh=debug,error");
    EXPECT_TRUE(f.enabled(Level::debug, "karvo::mesh"));
    EXPECT_TRUE(f.enabled(Level::debug, "karvo::mesh::endpoint"));
    EXPECT_FALSE(f.enabled(Level::info, "karvo::daemon"));
    EXPECT_FALSE(f.enabled(Level::warn, "other"));
    EXPECT_TRUE(Filter::parse("debug")->enabled(Level::debug, "anything"));
    EXPECT_FALSE(Filter::parse("karvo=off")->enabled(Level::error, "karvo"));
    // Each spec must fail to parse: empty, an unknown level, an empty target, a target holding a
    // space, and an empty entry.
    for (const char* bad : {"", "karvo=loud", "=info", "kar vo=info", ","}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFormat, FieldsAsKeyValueQuotedWhenNeeded)
{
    // A value holding a space is quoted, and so is an empty one, so n="" stays visible.
    EXPECT_EQ(karvo::log::format(Level::warn, "karvo::mesh", "refused", {{"id", "ab12"}, {"peer", "my laptop"}, {"n", ""}}),
              " WARN karvo::mesh: refused id=ab12 peer=\"my laptop\" n=\"\"");
}
