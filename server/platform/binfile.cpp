// Byte files on a plain descriptor.
#include "platform/binfile.h"
#include "platform/folder.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct BinaryFile {
    int fd;
};

BinaryFile *BinaryFileOpenIn(const std::string &folder, const char *name, uint64_t limit)
{
    FolderError why;
    int fd = OpenFolderFile(folder, name, limit, &why);
    if (fd < 0)
        return nullptr;
    return new BinaryFile{fd};
}

int64_t BinaryFileSize(BinaryFile *f)
{
    off_t end = lseek(f->fd, 0, SEEK_END);
    return end < 0 ? -1 : (int64_t)end;
}

int BinaryFileReadAt(BinaryFile *f, uint64_t offset, uint8_t *buf, uint32_t n)
{
    // One call per block: the position travels with the read.
    if (offset > (uint64_t)INT64_MAX - n)
        return -1;
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = pread(f->fd, buf + got, n - got, (off_t)(offset + got));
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

bool BinaryFileLinked(BinaryFile *f)
{
    struct stat st;
    return fstat(f->fd, &st) == 0 && st.st_nlink > 0;
}
