// The job and live channels: order, closing after the sender goes, and sends after the receiver goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper/channel.h"

namespace {

using vorn::make_channel;
using vorn::RecvStatus;

TEST(Channel, DeliversInOrderThenClosesAfterTheSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(tx.send(i));
    tx.close();
    EXPECT_FALSE(tx.send(9)); // a closed sender sends nothing
    // Closing leaves the queue intact: the values 0 to 4 sent before it still arrive, and only
    // then does recv() return nullopt.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rx.recv(), std::optional<int>(i));
    EXPECT_EQ(rx.recv(), std::nullopt);
    int out = -1;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0), out), RecvStatus::closed);
}

TEST(Channel, ReplacedSenderClosesTheChannel) {
    auto [tx, rx] = make_channel<int>();
    std::optional<vorn::Sender<int>> open(std::move(tx));
    open->send(1);
    auto [tx2, rx2] = make_channel<int>();
    open.emplace(std::move(tx2)); // dropping the old sender without a message
    int out = 0;
    // The value sent before the replacement comes out first; closed is reported only once the
    // queue is empty.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0), out), RecvStatus::item);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0), out), RecvStatus::closed);
    // tx2 now lives in `open`, so this empty channel still has a sender and a zero wait ends in
    // timeout, not closed.
    EXPECT_EQ(rx2.recv_for(std::chrono::milliseconds(0), out), RecvStatus::timeout);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("kept"));
    rx.close();
    EXPECT_FALSE(tx.send("dropped"));
}

TEST(Channel, ReceiverWaitsAcrossThreads) {
    auto [tx, rx] = make_channel<int>();
    // The thread's callable owns the only live sender, so its destruction after the last send
    // closes the channel and ends the recv() loop below.
    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            sender.send(i);
    });
    // Serves as both the next value due and the count received, so a lost, repeated or reordered
    // value fails a check.
    int expected = 0;
    while (auto v = rx.recv())
        EXPECT_EQ(*v, expected++);
    producer.join();
    EXPECT_EQ(expected, 1000);
}

} // namespace
