// The StatusNotifierItem and its dbusmenu against what a tray host, or a stranger, may send.
#include "support/support.hpp"
#include "tray/bus/bus.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Member order matters: the watcher exists before the loop starts, so the item registers with it,
// and the client waits for that first registration. Destruction runs in reverse, so the client
// goes first and the watcher last.
struct Shown {
    Watcher watcher;
    TrayLoop loop{signed_in_status()};
    ItemClient client{watcher.first_item()};
};

using Append = std::function<int(sd_bus_message*)>;

// One malformed or misdirected call on the menu object, with the D-Bus error it must be answered
// with.
struct BadCall {
    const char* name;
    const char* member;
    Append append;
    const char* error;  // the D-Bus error name of the reply
};

}  // namespace

TEST(TraySni, BadCallsGetAnErrorReply)
{
    Shown shown;
    auto& client = shown.client;
    // Waiting for the first label makes sure the menu is served before the bad calls are sent.
    ASSERT_TRUE(eventually([&] { return client.first_label() == "Syncing · ana_b@example.com"; }));
    const char* invalid = SD_BUS_ERROR_INVALID_ARGS;

    // Every bad argument case either names id 424242, which no entry has, or sends the wrong
    // signature; the unknown method gets UnknownMethod instead of InvalidArgs.
    const BadCall cases[] = {
        {"layout of an unknown item", "GetLayout", [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 424242, -1, 0); }, invalid},
        {"layout with missing arguments", "GetLayout", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); }, invalid},
        {"event on an unknown item", "Event",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "isvu", 424242, "clicked", "s", "x", 0u); }, invalid},
        {"event with the wrong signature", "Event", [](sd_bus_message* m) { return sd_bus_message_append(m, "is", 1, "clicked"); }, invalid},
        {"event with text for the id", "Event",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ssvu", "1", "clicked", "i", 0, 0u); }, invalid},
        {"property of an unknown item", "GetProperty", [](sd_bus_message* m) { return sd_bus_message_append(m, "is", 424242, "label"); }, invalid},
        {"unknown property", "GetProperty", [](sd_bus_message* m) { return sd_bus_message_append(m, "is", 0, "no-such-thing"); }, invalid},
        {"event group of unknown items", "EventGroup",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "a(isvu)", 2, 424242, "clicked", "i", 0, 0u, -1, "clicked", "i", 0, 0u); },
         invalid},
        {"about to show an unknown item", "AboutToShow", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 424242); }, invalid},
        {"unknown method", "Explode", [](sd_bus_message*) { return 0; }, SD_BUS_ERROR_UNKNOWN_METHOD},
    };
    for (const auto& c : cases) {
        auto res = client.call_menu(c.member, c.append);
        EXPECT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error_name, c.error) << c.name << ": " << res.error_message;
    }

    // Partly unknown groups: the known part is served, the unknown ids are listed.
    auto root = client.layout();
    // The first top-level entry is the status information line.
    auto info_id = root.children.at(0).id;
    // With one known and one unknown id, the reply carries two arrays: the ids that need an
    // update, and the ids that were not found.
    auto group = client.call_menu("AboutToShowGroup", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ai", 2, info_id, 424242);
    });
    ASSERT_TRUE(group.ok()) << group.error_message;
    const void* data = nullptr;
    std::size_t size = 0;
    // sd_bus_message_read_array reports the size in bytes, so a single id is sizeof(std::int32_t).
    ASSERT_GE(sd_bus_message_read_array(group.reply.get(), 'i', &data, &size), 0);
    EXPECT_EQ(size, 0u) << "no item needs an update";
    ASSERT_GE(sd_bus_message_read_array(group.reply.get(), 'i', &data, &size), 0);
    ASSERT_EQ(size, sizeof(std::int32_t));
    EXPECT_EQ(*static_cast<const std::int32_t*>(data), 424242);

    auto props = client.call_menu("GetGroupProperties", [&](sd_bus_message* m) {
        // "aias": an array of two ids, then an array holding one property name, "label".
        return sd_bus_message_append(m, "aias", 2, info_id, 424242, 1, "label");
    });
    ASSERT_TRUE(props.ok()) << props.error_message;
    ASSERT_GE(sd_bus_message_enter_container(props.reply.get(), 'a', "(ia{sv})"), 0);
    std::int32_t id = 0;
    const char *key = nullptr, *label = nullptr;
    ASSERT_GT(sd_bus_message_read(props.reply.get(), "(ia{sv})", &id, 1, &key, "s", &label), 0);
    EXPECT_EQ(id, info_id);
    EXPECT_STREQ(key, "label");
    // On the bus the label keeps dbusmenu's escape, with "_" doubled; first_label strips that
    // escape.
    EXPECT_STREQ(label, "Syncing · ana__b@example.com");

    auto value = client.call_menu("GetProperty", [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", info_id, "enabled"); });
    ASSERT_TRUE(value.ok()) << value.error_message;
    // Starts at 1, so the check below passes only if the read really stored false.
    int enabled = 1;
    ASSERT_GT(sd_bus_message_read(value.reply.get(), "v", "b", &enabled), 0);
    // The information line is disabled.
    EXPECT_EQ(enabled, 0);

    // None of it disturbed the item: it still answers and its clicks still work.
    ASSERT_TRUE(client.click("Pause sync"));
    EXPECT_EQ(shown.loop.next_command(), "pause true");
}

TEST(TraySni, AClickOnAnOlderLayoutKeepsItsMeaning)
{
    Shown shown;
    auto& client = shown.client;
    auto before = signed_in_status();
    ASSERT_TRUE(eventually([&] { return client.first_label() == "Syncing · ana_b@example.com"; }));
    auto old = client.layout();
    auto logout_id = old.find("Log out")->id;
    auto info_id = old.children.at(0).id;

    // New lines above shift every item down.
    auto after = before;
    // The error and agent-clip lines are added above the other entries, so every entry below them
    // moves down a position.
    after.error = "something went wrong";
    after.last_agent_clip = "Agent on Zed wrote to the clipboard at 14:05 UTC";
    shown.loop.publish(after);
    ASSERT_TRUE(eventually([&] { return client.layout().find("⚠ something went wrong") != nullptr; }));

    // "Log out" keeps its id across layouts, so ids do not follow positions.
    EXPECT_EQ(client.layout().find("Log out")->id, logout_id);
    // A click on the information line's id from the older layout is refused, because that entry no
    // longer exists.
    auto stale = client.call_menu("Event", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "isvu", info_id, "clicked", "i", 0, 0u);
    });
    EXPECT_FALSE(stale.ok()) << "an information line of an older layout is gone";
    // A click on the id from the older layout still means log out.
    client.click(logout_id);
    EXPECT_EQ(shown.loop.next_command(), "logout");
}

TEST(TraySni, RegistersAgainWhenTheSystemTrayRestarts)
{
    // Held in a unique_ptr, so the watcher can be destroyed and a new one made while the loop
    // keeps running.
    auto watcher = std::make_unique<Watcher>();
    TrayLoop loop(signed_out_status());
    ASSERT_TRUE(eventually([&] { return watcher->registered().size() == 1; }));
    auto service = watcher->registered().front();

    watcher.reset();
    // The old name must be released before the new watcher can own it.
    ASSERT_TRUE(eventually([] { return !name_has_owner("org.kde.StatusNotifierWatcher"); }));
    watcher = std::make_unique<Watcher>();
    // The item registers again, under the same service name, exactly once.
    ASSERT_TRUE(eventually([&] { return watcher->registered() == std::vector<std::string>{service}; }));
}
