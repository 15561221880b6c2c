// Data folders: files that a client names are confined beneath one folder
// (the device lists, the firmware images). A name is a path relative to the
// folder, or an absolute path that lies inside it; it never reaches outside
// through "..", a link or an absolute path, and only regular files are read
// or replaced.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Why a file was not had.
enum FolderError {
    FOLDER_OK = 0,
    FOLDER_OUTSIDE,       // the name leaves the folder, or is empty or too long
    FOLDER_MISSING,       // no such file (or folder)
    FOLDER_NOT_REGULAR,   // a directory, FIFO, device, socket, or a link to be written
    FOLDER_TOO_LARGE,     // more bytes than the caller takes
    FOLDER_IO,            // the system refused a read or write
};

// Creates dir and its missing parents (mode 0750). false when it cannot be
// made or is not a directory.
bool MakeDataFolder(const std::string &dir);

// The name as a path relative to dir: a relative name as it is (without "."
// components and doubled '/'), an absolute one only when it starts with dir
// (as configured or with its links resolved). false for an empty name, one
// with a ".." component or a zero byte, an absolute path elsewhere, or one
// longer than a path may be.
bool FolderRelativeName(const std::string &dir, const std::string &name, std::string *rel);

// Opens the named file for reading. Every component resolves beneath dir
// (a link may point elsewhere inside it, never out); the open never blocks
// (a FIFO without writer, a device) and only a regular file of at most limit
// bytes is taken. The descriptor, or -1 with *why set.
int OpenFolderFile(const std::string &dir, const std::string &name, uint64_t limit, FolderError *why);

// Reads the named file whole (see OpenFolderFile). false with *why set.
bool ReadFolderFile(const std::string &dir, const std::string &name, uint64_t limit, std::string *out,
                    FolderError *why);

// Replaces or creates the named file with bytes: they go to a fresh file in
// the same directory, synced and renamed over the name, so the file is never
// truncated in place and never written through a link. A name that exists as
// anything but a regular file (a link, a directory, a FIFO) is refused and
// left as it is. false with *why set.
bool WriteFolderFile(const std::string &dir, const std::string &name, std::string_view bytes, FolderError *why);

// Absolute path of the named file with dir's links resolved, for a name that
// lies inside dir; "" otherwise. Nothing is opened.
std::string FolderFilePath(const std::string &dir, const std::string &name);

// How names are opened on kernels without openat2 (before 5.6): one
// component at a time beneath dirfd, following no link at all (not even one
// that stays inside) and no "..". A descriptor, or -1 with errno set.
int OpenBeneathByWalk(int dirfd, const std::string &rel, int flags);

struct FolderEntry {
    std::string name;
    uint64_t size;
    int64_t mtime;   // seconds since 1970
};

// Regular files directly in dir, sorted by name; links and names starting
// with '.' (temporary files of a write) are left out. false when dir cannot
// be read.
bool ListFolder(const std::string &dir, std::vector<FolderEntry> *entries);
