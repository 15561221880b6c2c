// GET /events: every event of the server as server-sent events
// (text/event-stream) to any number of pages and CLIs at once, each event
// with an id, and the recent ones kept in a bounded ring so that a client
// reconnecting with Last-Event-ID gets what it missed.
#pragma once
#include <cstdint>
#include <string>
struct soap;

// Events kept for replay: the newest this many, within this many bytes.
const size_t EVENT_RING_EVENTS = 4096;
const size_t EVENT_RING_BYTES = 4u << 20;

// Starts the thread that wakes the streams; once, before any publish.
void EventStreamStart();
// Ends and joins that thread (at the server's exit).
void EventStreamStop();
// This run of the server: changes at every start ("boot" of hello and /state).
const std::string &ServerBootId();
// Adds one event for every stream client (never blocks on a client).
void EventStreamPublish(const char *word, const std::string &data);
// True for a request asking for the stream (GET /events, any query).
bool IsEventStreamRequest(const std::string &method, const std::string &target);
// Serves one stream on the calling thread (the connection's reader) until
// the client leaves or a write fails. target: the request's target (it may
// carry ?after=N); lastEventId: the client's Last-Event-ID
// header, or null (either says where to resume). false when
// max_event_streams streams are already open, or the client's address
// connected more often than its budget allows (max_event_streams at once,
// then two a second); nothing was sent and the caller answers 503.
bool ServeEventStream(struct soap *soap, const std::string &target, const char *lastEventId,
                      const std::string &client, const std::string &peer, const std::string &user);
// The stream clients connected now, as a JSON array text
// ([{"client","peer","user","since","id"}]; user: the verified account).
std::string EventStreamClientsJson();
// The newest event id so far (0: none).
uint64_t EventStreamLastId();
