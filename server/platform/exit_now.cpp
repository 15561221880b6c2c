// ExitNow: _exit, with the leak check of a sanitizer build in front of it.
#include "platform/exit_now.h"
#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VANTA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTA_LEAK_CHECK 1
#endif
#endif
#ifdef VANTA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

void ExitNow(int code)
{
    fflush(stdout);
    fflush(stderr);
#ifdef VANTA_LEAK_CHECK
    // The exit code LeakSanitizer gives a process that ends normally.
    if (__lsan_do_recoverable_leak_check() != 0)
        code = 23;
#endif
    _exit(code);
}
