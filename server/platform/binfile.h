// A file read as bytes at chosen positions (the firmware image).
#pragma once
#include <cstdint>
#include <string>

struct BinaryFile;

// Opens a file named inside a data folder (see OpenFolderFile): never outside
// it, never anything but a regular file of at most limit bytes, never blocking.
// Null when refused or when it cannot be opened.
BinaryFile *BinaryFileOpenIn(const std::string &folder, const char *name, uint64_t limit);
// Size in bytes from a seek to the end; -1 when it cannot be determined.
int64_t BinaryFileSize(BinaryFile *f);
// Reads up to n bytes from offset bytes after the file's start: the count
// read (short only at the end of the file), or -1 when the position or the
// read failed. The bytes come from a chunk of 64 KiB read at once: as they
// were when their chunk was read.
int BinaryFileReadAt(BinaryFile *f, uint64_t offset, uint8_t *buf, uint32_t n);
void BinaryFileClose(BinaryFile **f);
// One look at the open file, cheap enough for every block (no path lookup):
// whether it still has a name in the file system (it was not deleted) and its
// size now. False, with *linked false and *size 0, when the look failed.
bool BinaryFileLook(BinaryFile *f, bool *linked, uint64_t *size);
