// Locks in the process's order: taken in rank order they work in any
// release order, also across a wait; taken out of order, or a lock taken
// twice, the check stops the program and names both locks.
#include "platform/sync.h"
#include <gtest/gtest.h>

static SyncMutex s_low(RANK_UPGRADE_LIST, "s_low");
static SyncMutex s_mid(RANK_MONITOR, "s_mid");
static SyncMutex s_high(RANK_SEQUENCE, "s_high");

TEST(LockOrder, InRankOrderAnyReleaseOrder)
{
    SetLockOrderCheck(true);
    EXPECT_EQ(0, MutexLock(&s_low));
    EXPECT_EQ(0, MutexLock(&s_mid));
    EXPECT_EQ(0, MutexUnlock(&s_low));   // not the last one taken
    EXPECT_EQ(0, MutexLock(&s_high));
    EXPECT_EQ(0, MutexUnlock(&s_high));
    EXPECT_EQ(0, MutexUnlock(&s_mid));
    // Nothing held any more: a low rank may be taken again.
    EXPECT_EQ(0, MutexLock(&s_low));
    EXPECT_EQ(0, MutexUnlock(&s_low));
}

TEST(LockOrder, WaitReleasedTakesTheLockBackInOrder)
{
    SetLockOrderCheck(true);
    SyncEvent *e = nullptr;
    EventCreate(&e);
    EventSet(e);
    MutexLock(&s_mid);
    EXPECT_EQ(0, WaitReleased(e, &s_mid));
    MutexLock(&s_high);   // s_mid is held again, s_high comes after it
    MutexUnlock(&s_high);
    MutexUnlock(&s_mid);
    EventClose(&e);
}

TEST(LockOrderDeathTest, OutOfOrderStops)
{
    SetLockOrderCheck(true);
    const struct { SyncMutex *first, *second; const char *message; } cases[] = {
        {&s_mid, &s_low, "s_low \\(rank [0-9]+\\) taken while holding s_mid \\(rank [0-9]+\\)"},
        {&s_high, &s_mid, "s_mid \\(rank [0-9]+\\) taken while holding s_high"},
        {&s_mid, &s_mid, "s_mid \\(rank [0-9]+\\) taken while holding s_mid"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                MutexLock(c.first);
                MutexLock(c.second);
            },
            c.message);
    }
}

TEST(LockOrderDeathTest, NullLock)
{
#ifdef NDEBUG
    EXPECT_EQ(-1, MutexLock(nullptr));
    EXPECT_EQ(-1, MutexUnlock(nullptr));
#else
    EXPECT_DEATH(MutexLock(nullptr), "null lock");
#endif
}
