// Byte files on a plain descriptor.
#include "platform/binfile.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

struct BinaryFile {
    int fd;
};

BinaryFile *BinaryFileOpen(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return new BinaryFile{fd};
}

int64_t BinaryFileSize(BinaryFile *f)
{
    off_t end = lseek(f->fd, 0, SEEK_END);
    if (end < 0)
        return -1;
    // A size that can only be measured is no use if the next seek fails.
    if (lseek(f->fd, 0, SEEK_SET) < 0)
        return -1;
    return (int64_t)end;
}

int BinaryFileSeek(BinaryFile *f, uint64_t offset)
{
    if (offset > (uint64_t)INT64_MAX)
        return 0;
    return lseek(f->fd, (off_t)offset, SEEK_SET) == (off_t)offset ? 1 : 0;
}

int BinaryFileRead(BinaryFile *f, uint8_t *buf, uint32_t n)
{
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = read(f->fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += (uint32_t)r;
    }
    return (int)got;
}

void BinaryFileClose(BinaryFile **f)
{
    if (!*f)
        return;
    close((*f)->fd);
    delete *f;
    *f = nullptr;
}
