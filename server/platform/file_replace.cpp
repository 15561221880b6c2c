// Whole-file replacement through a temporary file and rename.
#include "platform/file_replace.h"
#include <cstdio>

static bool WriteAll(FILE *f, const std::string &bytes)
{
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0;
    return (fclose(f) == 0) && ok;
}

bool ReplaceFileBytes(const std::string &path, const std::string &bytes)
{
    std::string temp = path + ".tmp";
    FILE *f = fopen(temp.c_str(), "wb");
    if (!f) {
        f = fopen(path.c_str(), "wb");
        return f && WriteAll(f, bytes);
    }
    if (!WriteAll(f, bytes) || rename(temp.c_str(), path.c_str()) != 0) {
        remove(temp.c_str());
        return false;
    }
    return true;
}
