// Termination signals, taken synchronously by sigwait.
#include "platform/signals.h"
#include <pthread.h>
#include <signal.h>

static sigset_t TerminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void BlockTerminationSignals()
{
    sigset_t set = TerminationSet();
    // sigwait can only take signals that are blocked, and threads created later inherit this mask,
    // so none of them receives these signals asynchronously.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitTerminationSignal()
{
    sigset_t set = TerminationSet();
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}
