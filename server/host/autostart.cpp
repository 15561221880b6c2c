// Autostart: the engine started by the server itself, tried again with a
// growing pause until it runs; and the state database's opening.
#include "host/autostart.h"
#include "engine/engine.h"
#include "engine/config.h"
#include "platform/exit_now.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include "service/service_layer.h"
#include "state/state_db.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

static SyncMutex s_factsLock(RANK_AUTOSTART, "s_factsLock");
static StartFacts s_facts;
static std::atomic<bool> s_tried{false};
// The retry thread: started by AutostartEngine, joined by StopEngineForExit,
// woken early from its pause by s_retryWake.
static WorkerThread *s_retryThread;
static SyncEvent *s_retryWake;
static std::atomic<bool> s_retryEnd{false};
static uint32_t s_pauseMs = 1000;
static const uint32_t MAX_PAUSE_MS = 60000;

void OpenStateDatabase(const std::string &dir)
{
    std::string why;
    StateOpenResult r = StateOpen(dir, &why);
    static const char *const NAMES[] = {"off", "open", "started empty", "failed", "read-only"};
    bool kept = r == STATE_OPENED || r == STATE_STARTED_EMPTY;
    if (r == STATE_OFF)
        why = "state_dir is not set";
    {
        std::lock_guard<SyncMutex> hold(s_factsLock);
        s_facts.state = NAMES[r];
        // The log and the views name the file in full: a relative state_dir
        // is relative to the server's folder, which a reader may not know.
        std::string path = StatePath();
        char *real = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
        s_facts.statePath = real ? real : path;
        free(real);
        s_facts.stateKept = kept;
        s_facts.stateWhy = r == STATE_OPENED ? "" : why;
    }
    // The server goes on in every case: a state it cannot keep is said
    // here, in /state, the page's banner, `vanta status` and the metrics.
    if (r == STATE_FAILED)
        Log(LOG_WARNING, "State: not kept across a restart: %s; changes live in memory only.", why.c_str());
    else if (r == STATE_READ_ONLY || r == STATE_STARTED_EMPTY)
        Log(LOG_WARNING, "State: %s", why.c_str());
}

static std::string FailureText(unsigned code)
{
    if (code == 2)
        return "the base port " + std::to_string(EngineBasePort()) + " is in use";
    return "cfg/define.ecf could not be read or is not valid";
}

// One try; true when the engine runs (whoever started it).
static bool TryStart()
{
    bool mine = false;
    unsigned code = StartEngineService("server", &mine);
    std::lock_guard<SyncMutex> hold(s_factsLock);
    if (code == 0) {
        if (mine) {
            s_facts.startedBySelf = true;
            s_facts.startedAt = (int64_t)time(nullptr);
            Log(LOG_INFO, "Engine started by the server itself (autostart).");
        }
        return true;
    }
    std::string why = FailureText(code);
    static std::set<std::string> told;
    if (told.insert(why).second)
        Log(LOG_WARNING, "Autostart: the engine did not start: %s; trying again, at most every %u s.", why.c_str(),
            MAX_PAUSE_MS / 1000);
    s_facts.failures++;
    s_facts.lastFailure = why;
    s_facts.lastFailureAt = (int64_t)time(nullptr);
    return false;
}

static void RetryThread()
{
    for (;;) {
        EventWait(s_retryWake, s_pauseMs);   // engine time: equal to real time unless a test speeds it up
        if (s_retryEnd || TryStart())
            return;
        s_pauseMs = s_pauseMs * 2 > MAX_PAUSE_MS ? MAX_PAUSE_MS : s_pauseMs * 2;
    }
}

void AutostartEngine(bool enabled)
{
    {
        std::lock_guard<SyncMutex> hold(s_factsLock);
        s_facts.autostart = enabled;
    }
    if (enabled && !TryStart()) {
        EventCreate(&s_retryWake);
        ThreadStart(&s_retryThread, RetryThread, GROUP_SERVICE);
    }
    s_tried = true;
}

bool AutostartTried() { return s_tried; }

StartFacts CurrentStartFacts()
{
    std::lock_guard<SyncMutex> hold(s_factsLock);
    StartFacts f = s_facts;
    f.restore = MonitorLastRestore();
    return f;
}

void StopEngineForExit()
{
    // No start of the server's own may begin once the engine is stopping.
    if (s_retryThread) {
        s_retryEnd = true;
        EventSet(s_retryWake);
        ThreadJoin(&s_retryThread);
        EventClose(&s_retryWake);
    }
    // The bound on the stop, in real time whatever the engine's clock: a
    // thread that does not end must not keep the process (and its ARP pins'
    // removal by ExecStopPost) waiting. Joined once the engine has stopped.
    static bool stopped;   // guarded by s_factsLock
    static std::condition_variable_any stoppedChanged;
    std::thread bound([] {
        bool inTime;
        {
            std::unique_lock<SyncMutex> hold(s_factsLock);
            inTime = stoppedChanged.wait_for(hold, std::chrono::seconds(4), [] { return stopped; });
        }
        if (!inTime) {
            Log(LOG_WARNING, "the engine did not stop within 4 s; ending anyway.");
            ExitNow(0);
        }
    });
    EngineStop();
    {
        std::lock_guard<SyncMutex> hold(s_factsLock);
        stopped = true;
    }
    stoppedChanged.notify_all();
    bound.join();
}
