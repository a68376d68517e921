/*
 * Checks Error's multi-line report and one-line chain, errno messages, and how Result errors
 * propagate and gain context.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

using karvo::Error;
using karvo::Result;

TEST(Error, ReportPrintsTopMessageAndCauses)
{
    struct Case {
        Error error;
        std::string report;
    };
    // Each context call adds an outer message; the report numbers the causes only when there is
    // more than one.
    const Case cases[] = {
        {Error::msg("alone"), "Error: alone\n"},
        {Error::msg("root").context("outer"), "Error: outer\n\nCaused by:\n    root\n"},
        {Error::msg("root").context("middle").context("outer"),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, ChainJoinsOnOneLineOutermostFirst)
{
    auto e = Error::msg("No such file or directory (os error 2)").context("reading x").context("starting");
    EXPECT_EQ(e.message(), "starting");
    // Joined outermost first with ": ".
    EXPECT_EQ(e.to_string(), "starting: reading x: No such file or directory (os error 2)");
    EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

namespace {
Result<int> half(int v)
{
    if (v % 2) return Error::msg("odd");
    return v / 2;
}
Result<int> quarter(int v)
{
    // Returns early with half's error unchanged: 3 fails here as plain "odd", while 6 passes (3)
    // and fails the second half with context; 8 gives 4, then 2.
    KARVO_TRY_ASSIGN(int h, half(v));
    return with_context(half(h), "second half");
}
}  // namespace

TEST(Error, TryPropagatesAndContextWraps)
{
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(3).error().to_string(), "odd");
    EXPECT_EQ(quarter(6).error().to_string(), "second half: odd");
    // A text value is never taken for an error.
    Result<std::string> text = std::string("fine");
    EXPECT_TRUE(text.has_value());
}
