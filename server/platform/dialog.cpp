// Save dialog through zenity when a graphical session is present. The
// dialog is a program the user drives, so it runs with nothing of the
// server's: no capabilities, no descriptor but its output, and a time limit
// after which it is killed and the operation fails.
#include "platform/dialog.h"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// In the child between fork and exec: only system calls.
static void DropEverything(int out)
{
    dup2(out, 1);
    // Every other descriptor: listening and client sockets, the engine's.
    syscall(SYS_close_range, 3, ~0u, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int cap = 0; cap <= 63; cap++)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2] = {};
    syscall(SYS_capset, &head, none);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

static void Stop(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool DialogRun(const char *const argv[], int timeoutSec, std::string *out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        DropEverything(fds[1]);
        execvp(argv[0], (char *const *)argv);
        _exit(127);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    out->clear();
    bool ended = false;
    for (;;) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()).count();
        struct pollfd p = {fds[0], POLLIN, 0};
        int r = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        if (out->size() < 65536)
            out->append(buf, (size_t)n);
    }
    close(fds[0]);
    // The output is closed; the child still gets what is left of its time.
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return false;
        if (!ended || std::chrono::steady_clock::now() >= deadline) {
            Stop(pid);
            return false;
        }
        usleep(20000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SaveFileDialog(const std::string &startDir, int timeoutSec, std::string *path)
{
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        return false;
    // A name in the folder opens the dialog there with the name to edit.
    std::string start = "--filename=" + (startDir.empty() ? std::string() : startDir + "/") + "*.cfg";
    const char *argv[] = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                          start.c_str(), "--file-filter=config File (*.cfg) | *.cfg", nullptr};
    std::string out;
    if (!DialogRun(argv, timeoutSec, &out))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty())
        return false;
    *path = out;
    return true;
}
