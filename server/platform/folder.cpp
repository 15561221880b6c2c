// Data folders on Linux: openat2 with RESOLVE_BENEATH keeps every lookup
// beneath the folder's descriptor, so a link or ".." swapped in between a
// check and the open cannot lead out (there is no separate check).
#include "platform/folder.h"
#include "platform/file_replace.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

bool MakeDataFolder(const std::string &dir)
{
    if (dir.empty())
        return false;
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of a path without "." and empty ones; false on "..".
static bool Components(const std::string &path, std::vector<std::string> *parts)
{
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts->push_back(part);
        at = end + 1;
    }
    return true;
}

static std::string Join(const std::vector<std::string> &parts, size_t from = 0)
{
    std::string out;
    for (size_t i = from; i < parts.size(); i++)
        out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

// The absolute forms dir may be written in: as configured (against the
// current directory) and with its links resolved.
static std::vector<std::vector<std::string>> FolderForms(const std::string &dir)
{
    std::vector<std::vector<std::string>> forms;
    std::string lexical = dir;
    if (dir.empty() || dir[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            lexical = std::string(cwd) + "/" + dir;
    }
    std::vector<std::string> parts;
    if (lexical[0] == '/' && Components(lexical, &parts))
        forms.push_back(parts);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        parts.clear();
        if (Components(real, &parts))
            forms.push_back(parts);
        free(real);
    }
    return forms;
}

bool FolderRelativeName(const std::string &dir, const std::string &name, std::string *rel)
{
    if (name.empty() || name.size() >= PATH_MAX || name.find('\0') != std::string::npos)
        return false;
    std::vector<std::string> parts;
    if (!Components(name, &parts) || parts.empty())
        return false;
    if (name[0] != '/') {
        *rel = Join(parts);
        return true;
    }
    for (const std::vector<std::string> &form : FolderForms(dir)) {
        if (parts.size() > form.size() && std::equal(form.begin(), form.end(), parts.begin())) {
            *rel = Join(parts, form.size());
            return true;
        }
    }
    return false;
}

// Opens rel beneath the open folder: no lookup leaves it, whatever links or
// ".." the path meets on the way.
static int OpenBeneath(int dirfd, const std::string &rel, int flags)
{
    struct open_how how = {};
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return OpenBeneathByWalk(dirfd, rel, flags);
}

int OpenBeneathByWalk(int dirfd, const std::string &rel, int flags)
{
    std::vector<std::string> parts;
    if (!Components(rel, &parts) || parts.empty()) {
        errno = EXDEV;
        return -1;
    }
    int at = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (at != dirfd)
            close(at);
        if (next < 0)
            return -1;
        at = next;
    }
    int fd = openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (at != dirfd) {
        int saved = errno;
        close(at);
        errno = saved;
    }
    return fd;
}

static FolderError ErrorOf(int err)
{
    switch (err) {
    case ENOENT: return FOLDER_MISSING;
    case EXDEV: case ELOOP: case ENAMETOOLONG: return FOLDER_OUTSIDE;
    case ENOTDIR: case EISDIR: case ENXIO: return FOLDER_NOT_REGULAR;
    default: return FOLDER_IO;
    }
}

static int OpenFolder(const std::string &dir)
{
    MakeDataFolder(dir);
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenFolderFile(const std::string &dir, const std::string &name, uint64_t limit, FolderError *why)
{
    std::string rel;
    if (!FolderRelativeName(dir, name, &rel)) {
        *why = FOLDER_OUTSIDE;
        return -1;
    }
    int dirfd = OpenFolder(dir);
    if (dirfd < 0) {
        *why = FOLDER_MISSING;
        return -1;
    }
    // Non-blocking: a FIFO without a writer would hold the caller for good.
    int fd = OpenBeneath(dirfd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int err = errno;
    close(dirfd);
    if (fd < 0) {
        *why = ErrorOf(err);
        return -1;
    }
    struct stat st;
    *why = fstat(fd, &st) != 0          ? FOLDER_IO
           : !S_ISREG(st.st_mode)         ? FOLDER_NOT_REGULAR
           : (uint64_t)st.st_size > limit ? FOLDER_TOO_LARGE
                                          : FOLDER_OK;
    if (*why != FOLDER_OK) {
        close(fd);
        return -1;
    }
    // Reads of a regular file wait for the disk only; the flag is dropped so
    // that no read ever ends early with EAGAIN.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReadFolderFile(const std::string &dir, const std::string &name, uint64_t limit, std::string *out,
                    FolderError *why)
{
    int fd = OpenFolderFile(dir, name, limit, why);
    if (fd < 0)
        return false;
    out->clear();
    // Room for the file as it was measured (at most limit, checked at the
    // open): a list of thousands of switches is tens of MB, and growing the
    // string piece by piece would copy it again at each doubling.
    struct stat st;
    if (fstat(fd, &st) == 0)
        out->reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = FOLDER_IO;
            break;
        }
        if (n == 0)
            break;
        // A file that grew after it was measured is still bounded.
        if (out->size() + (size_t)n > limit) {
            *why = FOLDER_TOO_LARGE;
            break;
        }
        out->append(buf, (size_t)n);
    }
    close(fd);
    return *why == FOLDER_OK;
}

bool WriteFolderFile(const std::string &dir, const std::string &name, std::string_view bytes, FolderError *why)
{
    std::string rel;
    if (!FolderRelativeName(dir, name, &rel)) {
        *why = FOLDER_OUTSIDE;
        return false;
    }
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int dirfd = OpenFolder(dir);
    if (dirfd < 0) {
        *why = FOLDER_MISSING;
        return false;
    }
    int pfd = parent == "." ? fcntl(dirfd, F_DUPFD_CLOEXEC, 0) : OpenBeneath(dirfd, parent, O_RDONLY | O_DIRECTORY);
    int err = errno;
    close(dirfd);
    if (pfd < 0) {
        *why = ErrorOf(err);
        return false;
    }
    struct stat st;
    if (fstatat(pfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *why = FOLDER_NOT_REGULAR;
        close(pfd);
        return false;
    }
    *why = ReplaceFileAt(pfd, last, bytes) ? FOLDER_OK : FOLDER_IO;
    close(pfd);
    return *why == FOLDER_OK;
}

std::string FolderFilePath(const std::string &dir, const std::string &name)
{
    std::string rel;
    if (!FolderRelativeName(dir, name, &rel))
        return "";
    char *real = realpath(dir.c_str(), nullptr);
    if (!real)
        return "";
    std::string path = std::string(real) + "/" + rel;
    free(real);
    return path;
}

bool ListFolder(const std::string &dir, std::vector<FolderEntry> *entries)
{
    int dirfd = OpenFolder(dir);
    if (dirfd < 0)
        return false;
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        entries->push_back({e->d_name, (uint64_t)st.st_size, (int64_t)st.st_mtime});
    }
    closedir(d);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    return true;
}
