// The stream bookkeeping of a connection, fed what ngtcp2 would report.
#include "mesh/endpoint/streams.hpp"

#include <gtest/gtest.h>

#include <string>

namespace karvo {
namespace {

namespace ep = mesh::endpoint;

std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Streams the peer opened reach the reader in the order they opened, whole; one that ends before
// its FIN counts as reset, one that ends after it does not.
TEST(StreamTable, ReceivedStreamsAreAcceptedInOrderAndEndHonestly)
{
    ep::StreamTable t;
    EXPECT_FALSE(t.data(3, bytes("x"), false));  // not opened
    t.opened({}, 3);
    t.opened({}, 7);
    EXPECT_TRUE(t.data(3, bytes("hel"), false));
    EXPECT_TRUE(t.data(3, bytes("lo"), true));
    EXPECT_TRUE(t.data(7, bytes("cut"), false));
    t.closed_theirs(3, 99);
    t.closed_theirs(7, 42);

    auto first = t.pop_accepted();
    auto second = t.pop_accepted();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(t.pop_accepted(), nullptr);
    EXPECT_EQ(first->id, 3);
    EXPECT_EQ(first->buf, "hello");
    EXPECT_TRUE(first->fin);
    EXPECT_FALSE(first->reset);
    EXPECT_EQ(second->id, 7);
    EXPECT_TRUE(second->reset);
    EXPECT_EQ(second->reset_code, 42u);

    t.forget(3);
    EXPECT_FALSE(t.data(3, bytes("late"), false));
}

// What to write next: the earliest stream that still has something to send and may; a stream that
// closes or is refused before its FIN went out has failed with the peer's code, one after it has not.
TEST(StreamTable, SendsGoEarliestFirstAndFailOnlyBeforeTheirEnd)
{
    ep::StreamTable t;
    auto a = std::make_shared<ep::SendStream>(), b = std::make_shared<ep::SendStream>(),
         c = std::make_shared<ep::SendStream>();
    t.add_send(10, c);
    t.add_send(2, a);
    t.add_send(6, b);
    EXPECT_EQ(t.next_to_write().first, 2);
    a->blocked = true;
    EXPECT_EQ(t.next_to_write().first, 6);
    b->fin_sent = true;
    EXPECT_EQ(t.next_to_write().first, 10);
    c->blocked = true;
    EXPECT_EQ(t.next_to_write().second, nullptr);
    t.unblock_all();
    EXPECT_EQ(t.next_to_write().first, 2);

    t.stop_sending(6, 5);  // after its FIN: delivered as far as we can tell
    EXPECT_FALSE(b->failed);
    t.stop_sending(2, 7);
    EXPECT_TRUE(a->failed);
    EXPECT_EQ(a->error_code, 7u);
    t.closed_ours(10, std::nullopt);  // closed without a word from the peer
    EXPECT_TRUE(c->failed);
    EXPECT_EQ(c->error_code, 0u);
    EXPECT_EQ(t.next_to_write().second, nullptr);
}

}  // namespace
}  // namespace karvo
