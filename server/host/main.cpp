// VantaServer: the SOAP/HTTP listener and its one-connection-at-a-time loop.
#include "host/http_get.h"
#include "host/push.h"
#include "host/request_guard.h"
#include "engine/engine.h"
#include "upgrade/upgrade.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "soapH.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static const int SOAP_PORT = 64567;

// Accept errors that concern only the one incoming connection, or a passing
// shortage, do not end the server.
// Once the request is read, the runtime's own limits are lifted again: with
// them set it takes a handler's -1 for a lost connection and sends no fault.
// The socket keeps a kernel send limit, so a client that stops reading still
// cannot hold the server.
static int RequestRead(struct soap *soap)
{
    soap->recv_timeout = soap->send_timeout = 0;
    TcpSetTimeouts(soap->socket, g_hostSettings.ioTimeoutSec);
    return SOAP_OK;
}

// A handler that fails returns -1, which the runtime would describe as a lost
// connection; the client gets "Error -1" from the Client side instead.
static void HandlerFaultText(struct soap *soap, const char **code, const char **text)
{
    // The runtime's own fault texts quote the element it stopped at byte for
    // byte: a name that is not UTF-8 would make the fault unreadable XML.
    std::string tag = MakeXmlText(std::string(soap->tag));
    size_t n = tag.size() < sizeof soap->tag ? tag.size() : sizeof soap->tag - 1;
    while (n > 0 && n < tag.size() && ((unsigned char)tag[n] & 0xC0) == 0x80)
        n--;   // never cut inside a character
    memcpy(soap->tag, tag.data(), n);
    soap->tag[n] = 0;
    static char buf[32];
    if (soap->error != SOAP_EOF)
        return;
    snprintf(buf, sizeof buf, "Error %d", soap->error);
    *code = "SOAP-ENV:Client";
    *text = buf;
}

// A server stopped by a signal (systemd, Ctrl-C) still takes back the
// static ARP entries an upgrade pinned; nothing else outlives the process.
static void TerminationThread()
{
    int sig = WaitTerminationSignal();
    fprintf(stderr, "signal %d, ending.\n", sig);
    if (EngineRunning())
        ClearUpgradeList();
    fflush(stdout);
    _exit(0);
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
    LoadHostSettings();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    struct soap soap;
    soap_init(&soap);
    soap.mode |= SOAP_C_UTFSTRING;
    soap.imode |= SOAP_C_UTFSTRING;
    soap.omode |= SOAP_C_UTFSTRING;
    soap.fget = HttpGetHandler;
    // Linux refuses to bind a port with connections in TIME_WAIT unless
    // SO_REUSEADDR is set; a listening socket still makes the bind fail.
    soap.bind_flags = SO_REUSEADDR;
    soap.fpreparefinalrecv = RequestRead;
    soap.fseterror = HandlerFaultText;
    InstallRequestGuard(&soap, g_hostSettings.listenAddress.c_str());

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
