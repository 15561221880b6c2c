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
// POST path with a JSON body: EXIT_OK with *status, the HTTP status, and
// *out, the answer's JSON (on a refusal, its "error" holds the service's
// words, or "" when it gave none); else the status to end with after a
// message on stderr (no answer, or the login refused).
int SendJson(Service *svc, const std::string &path, const nlohmann::json &body, nlohmann::json *out, int *status);
// Whether an HTTP status says the request was done (any 2xx).
bool HttpAccepted(int status);

struct StreamEvent {
    std::string id, event;
    nlohmann::json data;
};
// How a reading of the event stream ended.
enum StreamEnd {
    STREAM_STOPPED,   // onEvent asked to stop
    STREAM_LOST,      // no service there, or the connection broke: try again later
    STREAM_REFUSED,   // the service refused it (login, TLS, ...): said on stderr
    STREAM_ABSENT,    // the service has no event stream (an older VantaServer)
};
// Reads GET /events and hands each event to onEvent until it returns false.
// A non-empty lastEventId is sent as Last-Event-ID, so that the server
// first replays what it still holds after that event (see the hello
// event's lastId for what it honoured); *lastEventId follows the events.
StreamEnd FollowEvents(Service *svc, std::string *lastEventId,
                       const std::function<bool(const StreamEvent &)> &onEvent);

// The engine's state from GET /state ("running", "not started", "failed",
// "ending") and why; false when the state could not be read.
bool EngineState(Service *svc, std::string *state, std::string *why);
// For commands that found nothing to print: when the engine is not running,
// says so on stderr (with what to do) and returns EXIT_FAILED; else EXIT_OK.
int NothingBecauseEngineStopped(Service *svc);

// After a change to the watched list: when the server says (GET /state,
// member storage) that it keeps no state, tells on stderr that the change
// will not survive its restart. Says nothing when it cannot tell.
void NoteIfNotKept(Service *svc);
// Why the server keeps no state (/state's storage.why), or "" when it does
// or cannot say.
std::string StateNotKeptWhy(Service *svc);
// The words for errorcode 3 (the state database did not take a change),
// with the cause the server gives in /state; unchanged: what stayed as it was.
std::string NotStoredWords(Service *svc, const std::string &unchanged);
