// Synchronisation wrappers and cooperative worker threads.
#include "platform/sync.h"
#include "platform/tick.h"
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>


// Implements sync.h's locks, auto-reset events, sleeps and worker threads over the standard
// library. Each lock taken is checked against a per-thread list of the locks already held, ordered
// by rank, and a wrong order aborts the process. A thread started by ThreadStart records its group
// in t_group. ThreadGroupStop sets that group's flag under s_parkMu and wakes every sleeper on
// s_parkCv, while event waiters poll the flag in 100 ms slices. The order of calls is
// ThreadGroupStop, ThreadJoin for each of the group's threads, then ThreadGroupReset; a reset
// before the joins lets a running thread miss the stop.
struct SyncEvent {
    std::mutex mu;
    std::condition_variable cv;
    // Auto-reset state: EventSet raises it, and the one wait that sees it clears it. A set made
    // before anyone waits is therefore kept, and one set releases exactly one wait.
    bool signalled = false;
};

struct WorkerThread {
    std::thread thread;
    ThreadGroup group;
};

static std::atomic<bool> s_stop[2];
static std::atomic<int> s_live[2];
// Stays -1 in threads not started by ThreadStart, so ThreadStopping is false there and their waits
// end only by signal or timeout.
static thread_local int t_group = -1;
// Every sleeping or waiting thread parks on this so that a stop wakes it.
static std::mutex s_parkMu;
static std::condition_variable s_parkCv;

#if !defined(NDEBUG) || defined(VANTA_LOCK_CHECKS)
static std::atomic<bool> s_checkOrder{true};
#else
static std::atomic<bool> s_checkOrder{false};
#endif
// The locks the calling thread holds, in the order taken.
static const int MAX_HELD = 16;
// A lock taken when 16 are already recorded is still checked but not recorded, so locks taken
// later are not checked against it.
static thread_local const SyncMutex *t_held[MAX_HELD];
static thread_local int t_heldCount;

void SetLockOrderCheck(bool on) { s_checkOrder = on; }

// Before m is taken: every lock held must come earlier in the order.
static void CheckOrder(const SyncMutex *m)
{
    // Equal ranks abort too: while holding rank 3, taking another rank-3 lock fails, and taking
    // rank 5 passes.
    for (int i = 0; i < t_heldCount; i++) {
        if (t_held[i]->rank >= m->rank) {
            fprintf(stderr, "lock order: %s (rank %d) taken while holding %s (rank %d); see platform/lock_order.h\n",
                    m->name, m->rank, t_held[i]->name, t_held[i]->rank);
            abort();
        }
    }
}

int MutexLock(SyncMutex *m)
{
    assert(m && "MutexLock on a null lock");
    if (!m)
        return -1;
    bool check = s_checkOrder.load(std::memory_order_relaxed);
    if (check)
        CheckOrder(m);
    // The check runs before blocking, so a wrong order aborts instead of possibly deadlocking. The
    // lock is recorded only once it is held.
    m->mu.lock();
    if (check && t_heldCount < MAX_HELD)
        t_held[t_heldCount++] = m;
    return 0;
}

void SyncMutex::lock() { MutexLock(this); }
void SyncMutex::unlock() { MutexUnlock(this); }

int MutexUnlock(SyncMutex *m)
{
    assert(m && "MutexUnlock on a null lock");
    if (!m)
        return -1;
    // Locks need not be released in the reverse order of taking.
    for (int i = t_heldCount - 1; i >= 0; i--) {
        if (t_held[i] == m) {
            for (int j = i; j + 1 < t_heldCount; j++)
                t_held[j] = t_held[j + 1];
            t_heldCount--;
            break;
        }
    }
    m->mu.unlock();
    return 0;
}

int EventCreate(SyncEvent **e) { *e = new SyncEvent; return 0; }
int EventClose(SyncEvent **e) { delete *e; *e = nullptr; return 0; }

bool ThreadStopping()
{
    return t_group >= 0 && s_stop[t_group].load();
}

int EventSet(SyncEvent *e)
{
    if (!e)
        return -1;
    {
        std::lock_guard<std::mutex> lk(e->mu);
        e->signalled = true;
    }
    e->cv.notify_one();
    return 0;
}

// Waits on the event in short slices so that a group stop is noticed.
static int WaitEventSliced(SyncEvent *e, bool bounded, uint32_t ms)
{
    // Engine milliseconds become real ones: at speed 10, a 500 ms wait lasts 50 real ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TicksToRealMs(ms));
    std::unique_lock<std::mutex> lk(e->mu);
    for (;;) {
        if (e->signalled) {
            e->signalled = false;
            return 1;
        }
        // Tested after the signal, so an event that is already set is still consumed and reported
        // as signalled while the group is stopping.
        if (ThreadStopping())
            return -1;
        // ThreadGroupStop wakes only s_parkCv, so this slice bounds how late a stop is seen. For
        // example, a bounded wait of 250 real ms sleeps 100, 100, then 50.
        auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (bounded && deadline < slice)
            slice = deadline;
        e->cv.wait_until(lk, slice);
        if (bounded && !e->signalled && std::chrono::steady_clock::now() >= deadline)
            return 0;
    }
}

int WaitReleased(SyncEvent *e, SyncMutex *m)
{
    // Releasing m first lets the thread that sets the event take it. m is locked again even when
    // stopping, so the caller always holds it on return.
    MutexUnlock(m);
    int r = WaitEventSliced(e, false, 0);
    MutexLock(m);
    return r < 0 ? -1 : 0;
}

int EventWait(SyncEvent *e, uint32_t ms) { return WaitEventSliced(e, true, ms); }

bool ThreadSleep(uint32_t ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TicksToRealMs(ms));
    // ThreadGroupStop sets the flag while holding s_parkMu, so a stop that falls between the check
    // and the wait still wakes this thread. A wake-up with neither stop nor timeout loops back.
    std::unique_lock<std::mutex> lk(s_parkMu);
    while (!ThreadStopping()) {
        if (s_parkCv.wait_until(lk, deadline) == std::cv_status::timeout)
            return !ThreadStopping();
    }
    return false;
}

int ThreadStart(WorkerThread **t, void (*entry)(), ThreadGroup group)
{
    WorkerThread *w = new WorkerThread;
    w->group = group;
    // Counted before the thread exists, so ThreadGroupCount includes it at once. The count is
    // undone if std::thread throws.
    s_live[group]++;
    try {
        w->thread = std::thread([entry, group] {
            t_group = group;
            entry();
            s_live[group]--;
        });
    } catch (...) {
        s_live[group]--;
        delete w;
        *t = nullptr;
        return -1;
    }
    *t = w;
    return 0;
}

void ThreadGroupStop(ThreadGroup group)
{
    {
        std::lock_guard<std::mutex> lk(s_parkMu);
        s_stop[group] = true;
    }
    s_parkCv.notify_all();
}

void ThreadGroupReset(ThreadGroup group) { s_stop[group] = false; }

int ThreadJoin(WorkerThread **t)
{
    if (!*t)
        return 0;
    if ((*t)->thread.joinable())
        (*t)->thread.join();
    delete *t;
    *t = nullptr;
    return 0;
}

int ThreadGroupCount(ThreadGroup group) { return s_live[group].load(); }
