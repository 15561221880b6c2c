// Loader: records where the installation lives in its cfg/path.txt, starts the
// companion tool and the server from its own directory, and ends.
#include "loader_platform.h"
#include "platform/file_replace.h"
#include <cstdio>
#include <cstring>
#include <string>

#ifndef LOADER_VERSION
#define LOADER_VERSION "3.2.4.0"
#endif

// Directory of the running program with its trailing separator; empty when the
// program's own name cannot be had.
static std::string ExeDirectory()
{
    std::string path;
    if (!ModuleFileName(&path))
        return std::string();
    size_t sep = path.rfind(LOADER_PATH_SEP);
    if (sep == std::string::npos)
        return std::string();
    return path.substr(0, sep + 1);
}

static std::string ShortPathOf(const std::string &path)
{
    if (path.empty())
        return std::string();
    std::string shortPath;
    if (!ShortPathName(path, &shortPath))
        return std::string();
    printf("long name = %s shortname = %s", path.c_str(), shortPath.c_str());
    return shortPath;
}

static int StartProgram(const std::string &dir, const char *program, const char *commandLine, ShowMode show,
                        int waitSeconds)
{
    long pid = 0;
    if (!ProcessCreate(dir + program, commandLine, dir, show, &pid))
        return 0;
    if (waitSeconds < 0)
        ProcessWait(pid, -1);
    else if (waitSeconds > 0)
        ProcessWait(pid, (long)waitSeconds * 1000);
    return 1;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("Loader %s\n", LOADER_VERSION);
            return 0;
        }
    }

    // The installation is where the Loader itself lives, whatever the current
    // directory: programs of the same names in the current one are never taken.
    std::string dir = ExeDirectory();
    std::string shortDir = ShortPathOf(dir);
    // Our line goes out before anything the started programs print.
    fflush(stdout);
    if (dir.empty())
        return 0;
    // The text alone, no line end: whoever reads the file takes it whole as a
    // path. Replaced through a fresh file, never written through a link in its
    // place. Nothing depends on it; the programs start also when it cannot be written.
    ReplaceFileBytes(dir + "cfg" + LOADER_PATH_SEP + "path.txt", shortDir);
    StartProgram(dir, "Nodeset Tool" LOADER_EXE_SUFFIX, "", SHOW_NORMAL, 0);
    StartProgram(dir, "VantaServer" LOADER_EXE_SUFFIX, "", SHOW_HIDE, 0);
    return 0;
}
