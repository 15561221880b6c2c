// Whole-file replacement through a fresh temporary file and rename.
#include "platform/file_replace.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static bool WriteAll(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// A new file of our own beside name. A fixed name ("name.tmp") could be
// planted beforehand as a link to another file; O_EXCL with a random name
// never opens anything that already exists.
static int CreateTemporary(int dirfd, const std::string &name, std::string *temp)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char r[8];
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r)
            return -1;
        *temp = "." + name + ".";
        for (unsigned char c : r)
            *temp += digits[c % 36];
        int fd = openat(dirfd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool ReplaceFileAt(int dirfd, const std::string &name, std::string_view bytes)
{
    std::string temp;
    int fd = CreateTemporary(dirfd, name, &temp);
    if (fd < 0)
        return false;
    struct stat old;
    bool ok = true;
    if (fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    // Synced before the rename: after a crash the name holds the old bytes or the new ones.
    ok = ok && WriteAll(fd, bytes) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        unlinkat(dirfd, temp.c_str(), 0);
        return false;
    }
    fsync(dirfd);
    return true;
}

bool ReplaceFileBytes(const std::string &path, std::string_view bytes)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return false;
    bool ok = ReplaceFileAt(dirfd, name, bytes);
    close(dirfd);
    return ok;
}
