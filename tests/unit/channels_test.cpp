#include <gtest/gtest.h>

#include <atomic>

#include "base/latest_channel.h"
#include "core/outgoing_message.h"

namespace varnolt {
namespace {

TEST(UnboundedQueue, ClosesWhenLastSenderGoesAndKeepsOrder) {
  auto [tx, rx] = make_outgoing_queue();
  std::atomic<int> pokes = 0;
  rx.set_notify([&] { ++pokes; });
  {
    OutgoingSender copy = tx;
    EXPECT_TRUE(copy.send(OutgoingMessage::text("a")));
    EXPECT_TRUE(tx.send(OutgoingMessage::text("b")));
  }
  EXPECT_FALSE(rx.closed());
  { auto gone = std::move(tx); }
  EXPECT_GE(pokes.load(), 3);
  EXPECT_FALSE(rx.closed()) << "values still waiting";
  EXPECT_EQ(rx.try_pop()->data, "a");
  EXPECT_EQ(rx.try_pop()->data, "b");
  EXPECT_TRUE(rx.closed());
}

TEST(UnboundedQueue, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_outgoing_queue();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(OutgoingMessage::text("x")));
  EXPECT_FALSE(OutgoingSender{}.send(OutgoingMessage::text("x")));
}

TEST(LatestChannel, KeepsOnlyTheNewestAndSeesSenderGo) {
  auto [tx, rx] = make_latest_channel<int>();
  EXPECT_FALSE(rx.has_new());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.take_new(), 2);
  EXPECT_EQ(rx.take_new(), std::nullopt);
  EXPECT_FALSE(rx.sender_gone());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.sender_gone());
}

// The sender sees whether its last value still waits: taken, or gone with the receiver, it does not.
TEST(LatestChannel, PendingUntilTakenOrReceiverGone) {
  auto [tx, rx] = make_latest_channel<int>();
  EXPECT_FALSE(tx.pending());
  tx.send(1);
  EXPECT_TRUE(tx.pending());
  EXPECT_EQ(rx.take_new(), 1);
  EXPECT_FALSE(tx.pending());
  tx.send(2);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.pending());
}

// Once the receiver is gone, neither a send nor the sender's end wakes anybody: the callback
// may point into a runtime that no longer exists.
TEST(Channels, AGoneReceiverIsNeverWokenAgain) {
  auto callback = std::make_shared<std::atomic<int>>(0);
  {
    auto [tx, rx] = make_outgoing_queue();
    rx.set_notify([callback] { ++*callback; });
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(OutgoingMessage::text("late")));
  }
  {
    auto [tx, rx] = make_latest_channel<int>();
    rx.set_notify([callback] { ++*callback; });
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(7));
  }
  EXPECT_EQ(callback->load(), 0);
  EXPECT_EQ(callback.use_count(), 1) << "the callback was released with its receiver";
}

}  // namespace
}  // namespace varnolt
