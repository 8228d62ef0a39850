// A producer's share of the send queue counts its own frames only, and only
// until the writer has taken them.

#include <gtest/gtest.h>

#include <vector>

#include "session/ChunkQueue.h"
#include "session/SendShare.h"

namespace {

// A sink over a bare queue: "packets" are pushed as they are.
struct QueueSink {
    ChunkQueue queue;
    SessionSink sink{
        [this](PacketType, const uint8_t* data, size_t size) { queue.Push(data, size); },
        [this](int maxWaitMs) { return queue.WaitForRoomFor(std::chrono::milliseconds(maxWaitMs)); },
        [this](PacketType, const uint8_t* data, size_t size) {
            QueueSpan span{queue.PushedBytesTotal(), 0};
            queue.Push(data, size);
            span.end = queue.PushedBytesTotal();
            return span;
        },
        [this] { return queue.PoppedBytesTotal(); }};

    void Control(size_t n) {
        const std::vector<uint8_t> bytes(n, 'c');
        sink.send(PT_KEEPALIVE, bytes.data(), bytes.size());
    }
    // Lets the writer take `n` bytes (whole chunks, so at least n).
    void Take(size_t n) {
        for (size_t taken = 0; taken < n;) {
            taken += queue.Pop().size();
        }
    }
};

TEST(SendShareTest, CountsItsOwnQueuedBytesOnly) {
    QueueSink q;
    SendShare share(q.sink, 10000);
    const std::vector<uint8_t> data(6000, 'd');
    q.Control(3000);
    share.Send(PT_TCP_TUNNEL_DATA, data.data(), data.size());
    q.Control(50000);  // others' bytes never count
    share.Send(PT_TCP_TUNNEL_DATA, data.data(), data.size());
    EXPECT_EQ(share.QueuedBytes(), 12000u);
    EXPECT_FALSE(share.HasRoom());

    // 8192 taken: the control bytes and 5192 of the first frame.
    q.Take(8192);
    EXPECT_EQ(share.QueuedBytes(), 6808u);
    EXPECT_TRUE(share.HasRoom());
    // Past both frames: nothing of the share is left, whatever others queue.
    q.Take(3000 + 6000 + 50000 + 6000 - 8192);
    EXPECT_EQ(share.QueuedBytes(), 0u);
    EXPECT_TRUE(share.HasRoom());
}

TEST(SendShareTest, QueueAboveItsOwnMarkHoldsEveryShareBack) {
    QueueSink q;
    SendShare share(q.sink, 10000);
    q.Control(ChunkQueue::kDefaultHighWaterBytes + 1);
    EXPECT_EQ(share.QueuedBytes(), 0u);
    EXPECT_FALSE(share.HasRoom());
}

TEST(SendShareTest, SinkWithoutTrackingFallsBackToTheQueueMark) {
    QueueSink q;
    SessionSink plain{q.sink.send, q.sink.waitForRoom, {}, {}};
    SendShare share(plain, 10);
    const std::vector<uint8_t> data(1000, 'd');
    share.Send(PT_TCP_TUNNEL_DATA, data.data(), data.size());
    EXPECT_EQ(q.queue.QueuedBytes(), 1000u);
    EXPECT_EQ(share.QueuedBytes(), 0u);
    EXPECT_TRUE(share.HasRoom());
}

}  // namespace
