// Mutexes, auto-reset events and worker threads behind the small wrappers the
// engine uses. Wrappers return 0 or an error code that callers ignore.
// Threads end cooperatively: every loop checks the stop flag of its group at
// each wake-up, and every wait or sleep returns early once the group stops.
#pragma once
#include <cstdint>
#include <mutex>
#include "platform/lock_order.h"

// A lock with its place in the lock order; each module defines its own as a
// static object beside what it guards, so a lock exists before any thread
// can take it and never goes away.
struct SyncMutex {
    std::mutex mu;
    const int rank;
    const char *const name;
    constexpr SyncMutex(LockRank r, const char *n) : rank(r), name(n) {}
    // MutexLock and MutexUnlock, so that std::lock_guard, std::unique_lock
    // and std::condition_variable_any check the order too.
    void lock();
    void unlock();
};
struct SyncEvent;
struct WorkerThread;

// A null lock is a programming error: it stops a debug build.
int MutexLock(SyncMutex *m);
int MutexUnlock(SyncMutex *m);
// Turns the lock order check (lock_order.h) on or off for the process; on by
// default in debug and sanitizer builds.
void SetLockOrderCheck(bool on);

int EventCreate(SyncEvent **e);   // auto-reset, not signalled
int EventSet(SyncEvent *e);
int EventClose(SyncEvent **e);
// Waits for the event with the mutex released, then locks it again.
// Returns 0, or -1 when the waiting thread's group is stopping.
int WaitReleased(SyncEvent *e, SyncMutex *m);
// Waits for the event up to ms of engine time; 1 signalled, 0 timeout, -1 stopping.
int EventWait(SyncEvent *e, uint32_t ms);

// Thread groups: the engine's threads form one group that EngineStop ends.
enum ThreadGroup { GROUP_ENGINE = 0, GROUP_SERVICE = 1 };
int ThreadStart(WorkerThread **t, void (*entry)(), ThreadGroup group);
// Asks every thread of the group to stop and wakes its sleeps and waits.
void ThreadGroupStop(ThreadGroup group);
// Joins a thread of a stopped group; the handle becomes null.
int ThreadJoin(WorkerThread **t);
// Clears the stop flag so that the group can run again.
void ThreadGroupReset(ThreadGroup group);
// True once the calling thread's group was asked to stop.
bool ThreadStopping();
// Sleeps ms of engine time; false when the calling thread's group is stopping.
bool ThreadSleep(uint32_t ms);
// Number of live threads of a group (for tests).
int ThreadGroupCount(ThreadGroup group);
