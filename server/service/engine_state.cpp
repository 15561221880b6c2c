// The engine's state for the front ends.
#include "service/engine_state.h"
#include "platform/sync.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "monitor/monitor.h"
#include <nlohmann/json.hpp>
#include <ctime>
#include <mutex>

// Written on the serving thread, read by the event stream and the state
// page; guarded all the same, since a stream is served on its own thread.
static SyncMutex s_lock(RANK_ENGINE_STATE, "engine_state s_lock");
static int s_errorcode = -1;   // -1: never asked to start
static bool s_ending;
static std::string s_startedBy;

static const char *Why(int errorcode)
{
    switch (errorcode) {
    case -1: return "the engine has not been started (EngineLayerStartup)";
    case 0: return "";
    case 1: return "the settings file cfg/define.ecf is missing or damaged";
    case 2: return "the discovery port is held by another program";
    default: return "the engine did not start";
    }
}

void NoteEngineStartup(unsigned int errorcode)
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        // Every page opening asks for the start: only a change is news.
        if (s_errorcode == (int)errorcode && errorcode != 1 && errorcode != 2)
            return;
        s_errorcode = (int)errorcode;
    }
    PostEvent("engine", EngineStateJson());
}

void NoteEngineStartedBy(const char *who)
{
    std::lock_guard<SyncMutex> g(s_lock);
    s_startedBy = who;
}

void NoteEngineEnding()
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_ending = true;
    }
    PostEvent("engine", EngineStateJson());
}

bool EngineStateRunning()
{
    std::lock_guard<SyncMutex> g(s_lock);
    return !s_ending && s_errorcode == 0 && EngineRunning();
}

std::string EngineStateJson()
{
    std::lock_guard<SyncMutex> g(s_lock);
    const char *state = s_ending ? "ending"
                        : s_errorcode < 0 ? "not started"
                        : s_errorcode == 0 && EngineRunning() ? "running"
                        : "failed";
    nlohmann::json j = {{"state", state}, {"errorcode", s_errorcode}, {"why", s_ending ? "the server is ending" : Why(s_errorcode)},
                        {"startedBy", s_startedBy}};
    MonitorRestoreFacts r = MonitorLastRestore();
    if (r.restored) {
        time_t at = (time_t)r.at;
        struct tm tmv;
        localtime_r(&at, &tmv);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
        j["restoredAt"] = text;
        j["restoredCount"] = r.count;
    }
    return j.dump();
}
