/*
 * Checks that is_web_link accepts only http or https links (any case) with a host and no space or
 * newline, and that open_in_browser refuses each rejected link with one fixed message.
 */
#include "daemon/browser.hpp"

#include <gtest/gtest.h>

using karvo::daemon::is_web_link;
using karvo::daemon::open_in_browser;

TEST(Browser, OnlyWebLinksAreOpened)
{
    for (const char* ok : {"https://example.test/signin/1", "http://127.0.0.1:8080/x", "HTTPS://A.test"})
        EXPECT_TRUE(is_web_link(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-x https://a", "https://", "https://a b",
                            "https://a\nb", "ftp://a", "xdg://a", ""}) {
        EXPECT_FALSE(is_web_link(bad)) << bad;
        auto r = open_in_browser(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "not an http or https link");
    }
}
