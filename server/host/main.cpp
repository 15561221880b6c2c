// VantaServer: the SOAP/HTTP(S) service on its port, its operations served one
// at a time on this thread from requests the listener has read whole.
#include "host/access/refusals.h"
#include "host/access/serve_gate.h"
#include "host/access/users.h"
#include "host/autostart.h"
#include "host/access/basic_auth.h"
#include "host/listener.h"
#include "host/events/push.h"
#include "host/events/event_stream.h"
#include "host/http/state_http.h"
#include "host/systemd_notify.h"
#include "host/service_context.h"
#include "host/access/tls_server.h"
#include "engine/arp.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "jobs/job_runner.h"
#include "platform/exit_now.h"
#include "platform/folder.h"
#include "platform/settings.h"
#include "host/module_settings.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "state/history.h"
#include "state/state_db.h"
#include "soapH.h"
#include "platform/log.h"
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const int SOAP_PORT = 64567;

// What the process starts, in this order, and stops in the reverse order on
// a termination signal: the state database before the service port, so that
// a client that can connect finds what the server kept; the history, which
// writes into it, before the listener, whose requests the audit records; the
// engine last, once requests can be served, so that a restored watched list
// is polled at once. The engine and the modules that start with it have
// their own order (service/service_layer.cpp).
struct ProcessStart {
    const HostSettings &settings;
    struct soap *proto;
    SOAP_SOCKET *master;
};
struct ProcessPart {
    const char *name;
    void (*start)(const ProcessStart &p);
    void (*stop)();
};

static void StartState(const ProcessStart &p)
{
    // An unknown group leaves the file to the service's user alone.
    if (!StateSetFileGroup(p.settings.stateGroup))
        Log(LOG_WARNING, "state_group %s: no such group; vanta.db is readable by the service's user only.",
            p.settings.stateGroup.c_str());
    OpenStateDatabase(p.settings.stateDir);
}
static void StartHistory(const ProcessStart &p)
{
    HistoryStart({p.settings.historyDays, p.settings.historyMaxRows, 200000});
    RefusalsStart(p.settings.auditRefusalWindowSec);
}
// The refusals of the window under way are stored with the rest.
static void StopHistory()
{
    RefusalsFlush();
    HistoryStop();
}
// The push channel listens before the SOAP port does: a client that can
// connect to the service finds the channel too. Its thread starts only after
// the bind; a busy SOAP port ends the process with it unused.
static SOAP_SOCKET BindServicePort(const std::string &address)
{
    // Lives as long as the process: its end would close the port.
    static struct soap binder;
    soap_init(&binder);
    // Linux refuses to bind a port with connections in TIME_WAIT unless
    // SO_REUSEADDR is set; a listening socket still makes the bind fail.
    binder.bind_flags = SO_REUSEADDR;
    PushListenerOpen();
    SOAP_SOCKET m = soap_bind(&binder, address.c_str(), SOAP_PORT, 100);
    if (!soap_valid_socket(m)) {
        soap_print_fault(&binder, stderr);
        Log(LOG_ERROR, "Warning: Soap port has been occupied.");
        exit(-1);
    }
    // No program this server starts keeps the port bound.
    fcntl(m, F_SETFD, FD_CLOEXEC);
    Log(LOG_INFO, "Socket connection successful: master socket = %d", (int)m);
    return m;
}

static void TerminationThread();

// The host's own threads, for the life of the process.
static WorkerThread *s_terminator;
static WorkerThread *s_push;

// Bound before anything else runs a thread: a busy port ends the process
// with nothing to stop. Signals are blocked until the termination thread
// waits for them.
static void StartPort(const ProcessStart &p)
{
    *p.master = BindServicePort(p.settings.listenAddress);
    ThreadStart(&s_terminator, TerminationThread, GROUP_SERVICE);
}

static void StartService(const ProcessStart &p)
{
    ThreadStart(&s_push, PushServerThread, GROUP_SERVICE);
    EventStreamStart();
    SetEventSink(HostEventSink);
    ListenerStart(*p.master, p.proto, p.settings);
}
// Before the history stops, which records what the listener served.
static void StopService()
{
    ListenerStop();
    EventStreamStop();
    PushStop();
    ThreadJoin(&s_push);
}
// The stored jobs are read back once the database and the event stream are up.
static void StartJobs(const ProcessStart &)
{
    JobsStart();
}

static void StartEngine(const ProcessStart &p)
{
    SetTestStallFromEnvironment();
    AutostartEngine(p.settings.autostart);
}

static const ProcessPart PROCESS_ORDER[] = {
    {"state database", StartState, StateClose},
    {"service port", StartPort, nullptr},
    // What the history has queued is stored before the database closes.
    {"history", StartHistory, StopHistory},
    // The listener's, the event stream's and the push channel's threads are
    // joined.
    {"service", StartService, StopService},
    // The job runner's thread; what it stored is kept as it was.
    {"jobs", StartJobs, JobsStop},
    // Stopped first: the watched list's last changes are stored, the static
    // ARP entries an upgrade pinned are taken back.
    {"engine", StartEngine, StopEngineForExit},
};

// The parts of PROCESS_ORDER started so far. A signal that comes during the
// start waits for the part being started and stops only those started; the
// start goes no further.
static SyncMutex s_startLock(RANK_PROCESS_START, "process start");
static size_t s_partsStarted;            // guarded by s_startLock
static std::atomic<bool> s_signalTaken;  // set before the termination thread waits for the lock

// A server stopped by a signal (systemd, Ctrl-C) still takes back the
// static ARP entries an upgrade pinned; nothing else outlives the process.
static void TerminationThread()
{
    int sig = WaitTerminationSignal();
    s_signalTaken = true;
    MutexLock(&s_startLock);
    size_t started = s_partsStarted;
    MutexUnlock(&s_startLock);
    Log(LOG_INFO, "VantaServer stopping on signal %d (%s).", sig, strsignal(sig));
    NotifyStopping();
    EngineEndOnSignal();
    for (size_t i = started; i-- > 0;)
        if (PROCESS_ORDER[i].stop)
            PROCESS_ORDER[i].stop();
    Log(LOG_INFO, "VantaServer stopped.");
    ExitNow(0);
}

// The listener's protection as the settings ask for it: beyond loopback the
// service is reachable from the network, so it needs both TLS and a
// credential; on loopback either is used when configured, so that a user
// can try them. A half-given pair is a mistake, not a choice.
static bool CheckExposure(const HostSettings &s, std::string *error)
{
    bool tls = !s.tlsCert.empty() || !s.tlsKey.empty();
    bool auth = !s.authUser.empty() || !s.authHash.empty();
    bool accounts = UsersAny();
    if (tls && (s.tlsCert.empty() || s.tlsKey.empty())) {
        *error = "tls_cert and tls_key go together";
        return false;
    }
    if (auth && (s.authUser.empty() || s.authHash.empty())) {
        *error = "auth_user and auth_hash go together";
        return false;
    }
    if (auth && !AuthHashUsable(s.authHash)) {
        *error = "auth_hash is not a crypt(3) hash (make one with: openssl passwd -6)";
        return false;
    }
    if (!ListenIsLoopback(s.listenAddress) && (!tls || !accounts)) {
        *error = "listen = " + s.listenAddress +
                 " reaches beyond this machine: set tls_cert and tls_key, and accounts (users_file, or "
                 "auth_user and auth_hash), or listen on 127.0.0.1";
        return false;
    }
    return true;
}

// The administrator's first line: what runs, where it listens, whether what
// clients change is kept, what came back from the last run.
static void LogStartLine(const HostSettings &hs)
{
    StartFacts f = CurrentStartFacts();
    std::string state = f.stateKept ? "state kept in " + f.statePath
                                    : "state NOT kept across a restart (" + f.stateWhy + ")";
    if (f.state == "read-only")
        state = "state read-only (" + f.stateWhy + ")";
    std::string restored = f.restore.restored ? std::to_string(f.restore.count) + " watched switches restored"
                                              : "no watched list restored";
    Log(LOG_INFO, "VantaServer %s listening on %s:%d (%s)%s; %s; %s; autostart %s%s.", VANTA_VERSION,
        hs.listenAddress.c_str(), SOAP_PORT, hs.tlsCert.empty() ? "http" : "https",
        UsersAny() ? ", login required" : "", state.c_str(), restored.c_str(), hs.autostart ? "on" : "off",
        !hs.autostart ? "" : f.startedBySelf ? " (engine running)" : " (engine not started yet)");
}

int main(int argc, char **argv)
{
    // The unit's ExecStopPost: the pins of a run that ended without taking
    // them back.
    if (argc > 1 && strcmp(argv[1], "--remove-pins") == 0) {
        RemoveRecordedPins();
        return 0;
    }
    BlockTerminationSignals();
    // A client gone while its answer is written is that write's error.
    signal(SIGPIPE, SIG_IGN);
    const char *conf = getenv("VANTA_CONFIG");
    std::string error;
    if (!LoadHostSettings(conf && *conf ? conf : DEFAULT_SETTINGS_FILE, &error)) {
        Log(LOG_ERROR, "Settings: %s", error.c_str());
        exit(1);
    }
    const HostSettings &hs = HostSettingsInForce();
    HandOutSettings(hs);
    UsersStart(hs.usersFile, hs.authUser, hs.authHash);
    if (!CheckExposure(hs, &error)) {
        Log(LOG_ERROR, "Settings: %s", error.c_str());
        exit(1);
    }
    RemoveRecordedPins();
    // The data folders are there from the start, for the page to list.
    MakeDataFolder(HostSettingsInForce().listsDir);
    MakeDataFolder(HostSettingsInForce().firmwareDir);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Every connection's context is a copy of this one.
    struct soap proto;
    soap_init(&proto);
    InitServiceContext(&proto);
    if (!hs.tlsCert.empty() && !TlsServerSetup(&proto, hs.tlsCert, hs.tlsKey, &error)) {
        Log(LOG_ERROR, "Settings: %s", error.c_str());
        exit(1);
    }

    SOAP_SOCKET master = SOAP_INVALID_SOCKET;
    ProcessStart start{hs, &proto, &master};
    for (const ProcessPart &part : PROCESS_ORDER) {
        MutexLock(&s_startLock);
        bool stopping = s_signalTaken;
        if (!stopping) {
            Log(LOG_DEBUG, "Starting the %s.", part.name);
            part.start(start);
            s_partsStarted++;
        }
        MutexUnlock(&s_startLock);
        // The termination thread ends the process.
        while (stopping)
            pause();
    }
    NotifyReady();

    Log(LOG_INFO, "ZEZ Edezar is starting.");
    LogStartLine(hs);

    for (;;) {
        struct soap *soap = ListenerNextRequest();
        ServeRequest(soap);
        soap_destroy(soap);
        soap_end(soap);
        ListenerRequestServed(soap);
        fflush(stdout);
    }
}
