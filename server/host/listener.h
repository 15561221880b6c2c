// The SOAP port's connections: accepted and read whole by reader threads
// (kept waiting for the next connection, a bounded number at once), then
// handed one by one to the serving thread.
#pragma once
#include "host/access/access_gate.h"
#include "platform/settings.h"
#include <string>
struct soap;

// Starts the acceptor on the bound socket master, with the listener keys of
// settings (limits, allowed hosts, credential: none when auth_user is empty).
// Each connection gets a copy of proto (its hooks, and its TLS context when
// it has one).
void ListenerStart(int master, struct soap *proto, const HostSettings &settings);
// At the server's end: takes no more connections, hands out no more
// requests, shuts every connection's socket down and joins the acceptor,
// the reaper and the readers (a reader whose request is being served after
// that request; any still running after 3 s is left to the process's end).
void ListenerStop();
// Waits for the next request read whole and allowed; the context returned
// reads those bytes and writes to the client.
struct soap *ListenerNextRequest();
// Closes the connection of a served request and frees what it held.
void ListenerRequestServed(struct soap *soap);
// The served request's bytes as read (head and body) and its client's
// address, valid until ListenerRequestServed.
const std::string &ListenerRequestBytes(struct soap *soap);
const std::string &ListenerRequestPeer(struct soap *soap);
// Its method and target as sent, and who sent it (host/access/access_gate.h).
const std::string &ListenerRequestMethod(struct soap *soap);
const std::string &ListenerRequestTarget(struct soap *soap);
const HeadAccess &ListenerRequestAccess(struct soap *soap);
