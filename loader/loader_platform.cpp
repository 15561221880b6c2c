// Linux side of the Loader: /proc/self/exe, absolute paths, posix_spawn.
#include "loader_platform.h"
#include <cerrno>
#include <climits>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int ModuleFileName(std::string *path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink fills the whole buffer when the name was cut.
    if (n <= 0 || (size_t)n >= sizeof buf)
        return 0;
    path->assign(buf, (size_t)n);
    return 1;
}

int ShortPathName(const std::string &longPath, std::string *shortPath)
{
    struct stat st;
    if (longPath.empty() || stat(longPath.c_str(), &st) != 0)
        return 0;
    if (longPath[0] == LOADER_PATH_SEP) {
        *shortPath = longPath;
        return 1;
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return 0;
    std::string full = cwd;
    if (full.empty() || full.back() != LOADER_PATH_SEP)
        full += LOADER_PATH_SEP;
    *shortPath = full + longPath;
    return 1;
}

int ProcessCreate(const std::string &file, const std::string &args, const std::string &dir, ShowMode show,
                  long *pid)
{
    (void)show;
    // posix_spawn never searches the PATH; a path without a directory would
    // still be taken against the current one.
    const std::string &path = file;
    if (path.empty() || path[0] != LOADER_PATH_SEP)
        return 0;

    // The command line is split at blanks; nothing here passes quoted words.
    std::vector<std::string> words;
    words.push_back(file);
    size_t i = 0;
    while (i < args.size()) {
        while (i < args.size() && (args[i] == ' ' || args[i] == '\t'))
            i++;
        size_t start = i;
        while (i < args.size() && args[i] != ' ' && args[i] != '\t')
            i++;
        if (i > start)
            words.push_back(args.substr(start, i - start));
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return 0;
    // A session of its own: the programs run on after the Loader ends and do
    // not go down with the terminal it was started from.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The server finds its cfg/ and page relative to where it runs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t child = 0;
    // glibc reports a failed exec (missing file, no execute right) here.
    int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return 0;
    *pid = (long)child;
    return 1;
}

static long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reaps the program if it has ended; 1 when it has.
static int Reaped(pid_t pid)
{
    int status;
    pid_t r;
    do
        r = waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

int ProcessWait(long pid, long waitMs)
{
    pid_t p = (pid_t)pid;
    if (waitMs < 0) {
        int status;
        pid_t r;
        do
            r = waitpid(p, &status, 0);
        while (r < 0 && errno == EINTR);
        return r == p;
    }
    long long deadline = NowMs() + waitMs;
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks its C linkage block.
    int fd = (int)syscall(SYS_pidfd_open, p, 0);
    for (;;) {
        if (Reaped(p)) {
            if (fd >= 0)
                close(fd);
            return 1;
        }
        long long left = deadline - NowMs();
        if (left <= 0)
            break;
        if (fd >= 0) {
            // The descriptor becomes readable when the program ends.
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
        } else {
            // Kernels without pidfd: look again every 50 ms.
            struct timespec ts = {0, 50 * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
    return 0;
}
