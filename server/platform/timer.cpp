// Periodic timer on a timerfd: expiries are counted by the kernel, so a late
// waiter still sees one.
#include "platform/timer.h"
#include <cerrno>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct PeriodicTimer {
    int fd;
};

int TimerCreate(PeriodicTimer **t)
{
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        *t = nullptr;
        return errno;
    }
    *t = new PeriodicTimer{fd};
    return 0;
}

static struct timespec MsToTimespec(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    return ts;
}

int TimerArm(PeriodicTimer *t, uint32_t firstMs, uint32_t periodMs)
{
    if (!t)
        return EINVAL;
    struct itimerspec its;
    // A zero first expiry would disarm the timer.
    its.it_value = MsToTimespec(firstMs ? firstMs : 1);
    its.it_interval = MsToTimespec(periodMs);
    return timerfd_settime(t->fd, 0, &its, nullptr) == 0 ? 0 : errno;
}

int TimerCancel(PeriodicTimer *t)
{
    if (!t)
        return EINVAL;
    struct itimerspec its = {};
    return timerfd_settime(t->fd, 0, &its, nullptr) == 0 ? 0 : errno;
}

int TimerWait(PeriodicTimer *t, uint32_t waitMs)
{
    if (!t)
        return -1;
    struct pollfd pfd = {t->fd, POLLIN, 0};
    int n = poll(&pfd, 1, (int)waitMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    uint64_t expiries;
    ssize_t r = read(t->fd, &expiries, sizeof expiries);
    if (r == (ssize_t)sizeof expiries)
        return 1;
    // Cancelled between the poll and the read.
    return (r < 0 && errno == EAGAIN) ? 0 : -1;
}

void TimerClose(PeriodicTimer **t)
{
    if (!*t)
        return;
    close((*t)->fd);
    delete *t;
    *t = nullptr;
}
