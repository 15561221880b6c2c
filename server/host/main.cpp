// VantaServer: the SOAP/HTTP listener and its one-connection-at-a-time loop.
#include "host/push.h"
#include "host/service_context.h"
#include "engine/engine.h"
#include "platform/exit_now.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "soapH.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static const int SOAP_PORT = 64567;

// Accept errors that concern only the one incoming connection, or a passing
// shortage, do not end the server.
// A server stopped by a signal (systemd, Ctrl-C) still takes back the
// static ARP entries an upgrade pinned; nothing else outlives the process.
static void TerminationThread()
{
    int sig = WaitTerminationSignal();
    fprintf(stderr, "signal %d, ending.\n", sig);
    EngineEndOnSignal();
    ExitNow(0);
}

static bool AcceptErrorIsTransient(int err)
{
    switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case EAGAIN:
    case ENOBUFS: case ENOMEM: case EMFILE: case ENFILE: case ENETDOWN: case EHOSTUNREACH:
    case ENETUNREACH: case ENOPROTOOPT: case EOPNOTSUPP: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

int main(int argc, char **argv)
{
    BlockTerminationSignals();
    const char *conf = getenv("VANTA_CONFIG");
    std::string error;
    if (!LoadHostSettings(conf && *conf ? conf : DEFAULT_SETTINGS_FILE, &error)) {
        fprintf(stderr, "Settings: %s\n", error.c_str());
        exit(1);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    struct soap soap;
    soap_init(&soap);
    InitServiceContext(&soap);
    // Linux refuses to bind a port with connections in TIME_WAIT unless
    // SO_REUSEADDR is set; a listening socket still makes the bind fail.
    soap.bind_flags = SO_REUSEADDR;

    SOAP_SOCKET m = soap_bind(&soap, g_hostSettings.listenAddress.c_str(), SOAP_PORT, 100);
    if (!soap_valid_socket(m)) {
        soap_print_fault(&soap, stderr);
        fprintf(stderr, "Warning: Soap port has been occupied.\n");
        exit(-1);
    }
    printf("Socket connection successful: master socket = %d\n", (int)m);
    fflush(stdout);

    WorkerThread *terminator = nullptr;
    ThreadStart(&terminator, TerminationThread, GROUP_SERVICE);
    WorkerThread *push = nullptr;
    ThreadStart(&push, PushServerThread, GROUP_SERVICE);

    printf("ZEZ Edezar is starting.\n");
    fflush(stdout);

    for (;;) {
        SOAP_SOCKET s = soap_accept(&soap);
        if (!soap_valid_socket(s)) {
            if (AcceptErrorIsTransient(soap.errnum)) {
                soap_print_fault(&soap, stderr);
                if (soap.errnum == EMFILE || soap.errnum == ENFILE || soap.errnum == ENOBUFS || soap.errnum == ENOMEM)
                    usleep(100000);
                continue;
            }
            soap_print_fault(&soap, stderr);
            exit(-1);
        }
        // A client that connects and says nothing must not hold the single
        // thread: reading the request is bounded.
        soap.recv_timeout = soap.send_timeout = g_hostSettings.ioTimeoutSec;
        soap_serve(&soap);
        soap_destroy(&soap);
        soap_end(&soap);
        fflush(stdout);
    }
}
