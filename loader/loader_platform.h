// The Loader's own operating-system seam: where the running program lives, the
// short form of a path, and starting a program file. The Loader links nothing
// of the server, so it keeps these few calls beside itself.
#pragma once
#include <string>

// Separator of path components and the suffix of program files.
#define LOADER_PATH_SEP '/'
#define LOADER_EXE_SUFFIX ""

// Show modes for a started program's first window. Without a desktop they
// mean nothing; they are passed on and ignored.
enum ShowMode { SHOW_HIDE = 0, SHOW_NORMAL = 1 };

// Full path of the running program file. 0 when it cannot be read or does not
// fit: a cut path would name the wrong directory.
int ModuleFileName(std::string *path);

// Short form of an existing path. There are no short names here, so it is the
// path itself, made absolute against the current directory; a trailing
// separator stays as given. 0 when the path does not exist.
int ShortPathName(const std::string &longPath, std::string *shortPath);

// Starts the program file (an absolute path, never searched on the PATH) with
// the given arguments after its own name, in the directory dir, with the
// caller's environment and open descriptors. 1 with *pid set once the program
// runs; 0 when it could not be started.
int ProcessCreate(const std::string &file, const std::string &args, const std::string &dir, ShowMode show,
                  long *pid);

// Waits for a started program to end: waitMs < 0 without limit, otherwise at
// most waitMs milliseconds. 1 when it ended, 0 on time-out or error.
int ProcessWait(long pid, long waitMs);
