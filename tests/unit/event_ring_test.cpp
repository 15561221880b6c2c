// The event stream's ring: what a client at a given id gets, the bounds in
// count and bytes as events wrap round, a client that falls behind told by
// "reset", a gap in the ids, and a slow client drained in bounded writes
// without a frame lost or sent twice.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include "host/events/event_ring.h"

namespace {

std::string Frame(uint64_t id, const std::string &data = "{}")
{
    return "id: " + std::to_string(id) + "\nevent: trap\ndata: " + data + "\n\n";
}

// Appends the frames first..last, in one batch.
void Publish(EventRing *ring, uint64_t first, uint64_t last, const std::string &data = "{}")
{
    std::vector<EventFrame> batch;
    for (uint64_t id = first; id <= last; id++)
        batch.push_back({id, Frame(id, data)});
    EventRingAppend(ring, &batch);
    EXPECT_TRUE(batch.empty());
}

std::string Frames(uint64_t first, uint64_t last, const std::string &data = "{}")
{
    std::string out;
    for (uint64_t id = first; id <= last; id++)
        out += Frame(id, data);
    return out;
}

TEST(EventRing, ClientGetsWhatFollowsItsId)
{
    EventRing ring;
    EventRingInit(&ring, 16, 1 << 20);
    Publish(&ring, 1, 5);
    const struct {
        uint64_t sent;
        std::string want;
        uint64_t sentAfter;
    } cases[] = {
        {0, Frames(1, 5), 5},
        {3, Frames(4, 5), 5},
        {5, "", 5},
        // Ahead of the ring: the events it waits for are not in it yet.
        {9, "", 9},
    };
    for (const auto &c : cases) {
        uint64_t sent = c.sent;
        std::string out;
        EventRingTake(ring, &sent, 1 << 20, &out);
        EXPECT_EQ(out, c.want) << "client at " << c.sent;
        EXPECT_EQ(sent, c.sentAfter) << "client at " << c.sent;
    }
    EventRing empty;
    EventRingInit(&empty, 16, 1 << 20);
    uint64_t sent = 0;
    std::string out;
    EventRingTake(empty, &sent, 1 << 20, &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(EventRingNewest(empty), 0u);
}

TEST(EventRing, WrapsRoundKeepingTheNewestAndTellsAClientBehind)
{
    EventRing ring;
    EventRingInit(&ring, 4, 1 << 20);
    for (uint64_t id = 1; id <= 10; id += 3)
        Publish(&ring, id, id + 2);   // 1..12 in batches of three
    ASSERT_EQ(ring.frames.size(), 4u);
    EXPECT_EQ(ring.frames.front().id, 9u);
    EXPECT_EQ(EventRingNewest(ring), 12u);
    EXPECT_EQ(ring.bytes, Frames(9, 12).size());

    uint64_t sent = 2;
    std::string out;
    EventRingTake(ring, &sent, 1 << 20, &out);
    EXPECT_EQ(out, "event: reset\ndata: {\"lostFrom\":3,\"lostTo\":8}\n\n" + Frames(9, 12));
    EXPECT_EQ(sent, 12u);

    // Exactly at the edge: the next one wanted is the oldest kept.
    sent = 8;
    out.clear();
    EventRingTake(ring, &sent, 1 << 20, &out);
    EXPECT_EQ(out, Frames(9, 12));
}

TEST(EventRing, ByteBoundKeepsAtLeastTheNewest)
{
    std::string big(300, 'x');
    size_t one = Frame(1, big).size();
    EventRing ring;
    EventRingInit(&ring, 100, 2 * one + 10);
    Publish(&ring, 1, 5, big);
    ASSERT_EQ(ring.frames.size(), 2u);
    EXPECT_EQ(ring.frames.front().id, 4u);
    EXPECT_EQ(ring.bytes, 2 * one);

    // One frame larger than the bound still stays, alone.
    EventRingInit(&ring, 100, 10);
    Publish(&ring, 1, 3, big);
    ASSERT_EQ(ring.frames.size(), 1u);
    EXPECT_EQ(EventRingNewest(ring), 3u);
}

TEST(EventRing, GapInIdsDropsWhatWasKept)
{
    // Events 4 and 5 never reached the ring: it must not keep 1..3 beside
    // 6..7, whose positions would then no longer follow from their ids.
    EventRing ring;
    EventRingInit(&ring, 16, 1 << 20);
    Publish(&ring, 1, 3);
    Publish(&ring, 6, 7);
    ASSERT_EQ(ring.frames.size(), 2u);
    EXPECT_EQ(ring.frames.front().id, 6u);
    EXPECT_EQ(ring.bytes, Frames(6, 7).size());

    const struct {
        uint64_t sent;
        std::string want;
    } cases[] = {
        {3, "event: reset\ndata: {\"lostFrom\":4,\"lostTo\":5}\n\n" + Frames(6, 7)},
        {5, Frames(6, 7)},
        {6, Frames(7, 7)},
    };
    for (const auto &c : cases) {
        uint64_t sent = c.sent;
        std::string out;
        EventRingTake(ring, &sent, 1 << 20, &out);
        EXPECT_EQ(out, c.want) << "client at " << c.sent;
        EXPECT_EQ(sent, 7u);
    }
}

TEST(EventRing, SlowClientDrainsInBoundedWritesInOrder)
{
    EventRing ring;
    EventRingInit(&ring, 1000, 1 << 20);
    Publish(&ring, 1, 100);
    size_t one = Frame(1).size();
    uint64_t sent = 0;
    std::string all;
    int writes = 0;
    bool more = false;
    for (;;) {
        std::string out;
        EventRingTake(ring, &sent, 5 * one, &out);
        if (out.empty())
            break;
        // A write ends at the first frame that reaches the bound.
        EXPECT_LE(out.size(), 5 * one + Frame(100).size());
        all += out;
        writes++;
        if (sent >= 50 && !more) {
            Publish(&ring, 101, 120);   // more arrive meanwhile
            more = true;
        }
    }
    EXPECT_EQ(all, Frames(1, 120));
    EXPECT_EQ(sent, 120u);
    EXPECT_GE(writes, 120 / 6);

    // A bound smaller than one frame still moves the client on.
    sent = 0;
    std::string out;
    EventRingTake(ring, &sent, 1, &out);
    EXPECT_EQ(out, Frame(1));
    EXPECT_EQ(sent, 1u);
}

}  // namespace
