// Save dialog through zenity when a graphical session is present.
#include "platform/dialog.h"
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool SaveFileDialog(const std::string &startDir, std::string *path)
{
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        return false;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // A name in the folder opens the dialog there with the name to edit.
    std::string start = "--filename=" + (startDir.empty() ? std::string() : startDir + "/") + "*.cfg";
    const char *argv[] = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                          start.c_str(), "--file-filter=config File (*.cfg) | *.cfg", nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
        return false;
    *path = out;
    return true;
}
