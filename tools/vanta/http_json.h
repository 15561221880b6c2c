// The service's JSON pages (GET /state, /operations, /traps, /files) and its
// event stream (GET /events), on the same connection settings as the SOAP
// calls: TLS, login, and the client's name in X-Vanta-Client.
#pragma once
#include "service.h"
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// GET path as JSON: EXIT_OK and *out, or the status to end with after a
// message on stderr (quiet: no message, for callers with a fallback).
int GetJson(Service *svc, const std::string &path, nlohmann::json *out, bool quiet = false);

struct StreamEvent {
    std::string id, event;
    nlohmann::json data;
};
// Reads GET /events (resuming after event `after` when it is not empty)
// and hands each event to onEvent until it returns false (EXIT_OK). When
// the stream ends or cannot be opened: EXIT_SERVICE, after a message on
// stderr unless quiet; *lastId is the id of the last event seen.
int FollowEvents(Service *svc, const std::string &after, const std::function<bool(const StreamEvent &)> &onEvent,
                 std::string *lastId, bool quiet = false);

// The engine's state from GET /state ("running", "not started", "failed",
// "ending") and why; false when the state could not be read.
bool EngineState(Service *svc, std::string *state, std::string *why);
// For commands that found nothing to print: when the engine is not running,
// says so on stderr (with what to do) and returns EXIT_FAILED; else EXIT_OK.
int NothingBecauseEngineStopped(Service *svc);
