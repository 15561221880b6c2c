// Byte files on a plain descriptor.
#include "platform/binfile.h"
#include "platform/folder.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Reads come from one chunk of the file read at a time: a transfer asks for
// 512-byte blocks in order, and a read per block would be the costliest step
// between an acknowledgement and the next block.
static const uint32_t CHUNK = 64 * 1024;

struct BinaryFile {
    int fd;
    std::vector<uint8_t> chunk;   // the file's bytes from chunkStart on
    uint64_t chunkStart;
};

// Reads n bytes at offset into buf: the count read (short only at the end of
// the file), or -1.
static int ReadFully(int fd, uint64_t offset, uint8_t *buf, uint32_t n)
{
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, (off_t)(offset + got));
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

BinaryFile *BinaryFileOpenIn(const std::string &folder, const char *name, uint64_t limit)
{
    FolderError why;
    int fd = OpenFolderFile(folder, name, limit, &why);
    if (fd < 0)
        return nullptr;
    return new BinaryFile{fd, {}, 0};
}

int64_t BinaryFileSize(BinaryFile *f)
{
    off_t end = lseek(f->fd, 0, SEEK_END);
    return end < 0 ? -1 : (int64_t)end;
}

int BinaryFileReadAt(BinaryFile *f, uint64_t offset, uint8_t *buf, uint32_t n)
{
    if (offset > (uint64_t)INT64_MAX - CHUNK)
        return -1;
    if (n > CHUNK)
        return ReadFully(f->fd, offset, buf, n);
    bool inChunk = offset >= f->chunkStart && offset + n <= f->chunkStart + f->chunk.size();
    if (!inChunk) {
        f->chunk.resize(CHUNK);
        int got = ReadFully(f->fd, offset, f->chunk.data(), CHUNK);
        f->chunk.resize(got < 0 ? 0 : (size_t)got);
        f->chunkStart = offset;
        if (got < 0)
            return -1;
    }
    uint64_t from = offset - f->chunkStart;
    uint32_t have = (uint32_t)(f->chunk.size() - from < n ? f->chunk.size() - from : n);
    if (have)
        memcpy(buf, f->chunk.data() + from, have);
    return (int)have;
}

void BinaryFileClose(BinaryFile **f)
{
    if (!*f)
        return;
    close((*f)->fd);
    delete *f;
    *f = nullptr;
}

bool BinaryFileLook(BinaryFile *f, bool *linked, uint64_t *size)
{
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        *linked = false;
        *size = 0;
        return false;
    }
    *linked = st.st_nlink > 0;
    *size = (uint64_t)st.st_size;
    return true;
}
