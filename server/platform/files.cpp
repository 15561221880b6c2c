// Files and directories on Linux.
#include "platform/files.h"
#include <cstdio>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

std::string ExecutableDirectory()
{
    char buf[PATH_MAX];
    // readlink does not end the text with a NUL, so one byte of buf is kept free for the one
    // written below; failure or an empty result gives ".".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string CurrentDirectory()
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return ".";
    return buf;
}

bool ReadBinaryFile(const std::string &path, size_t limit, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buf[8192];
    size_t n;
    // The test comes before each 8 KiB read, so the text can pass limit by one read: with limit
    // 10000, two reads give 16384 bytes and the resize below keeps 10000.
    while (out->size() < limit && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    if (out->size() > limit)
        out->resize(limit);
    return true;
}

bool ReadTextFile(const std::string &path, size_t limit, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    int c;
    while (out->size() < limit && (c = fgetc(f)) != EOF) {
        if (c == 0x1A)
            break;
        // A CR before LF is kept as one LF. A lone CR is kept and the next byte is pushed back to
        // be read again. limit counts the bytes written out.
        if (c == '\r') {
            int next = fgetc(f);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, f);
            }
        }
        out->push_back((char)c);
    }
    fclose(f);
    return true;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

#include <dirent.h>
#include <cstdlib>

bool ListDirectory(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // FileExists follows links, so a link to a regular file is listed; names are appended
        // after whatever *names already holds.
        if (FileExists(dir + "/" + name))
            names->push_back(name);
    }
    closedir(d);
    return true;
}

bool ResolvePath(const std::string &path, std::string *out)
{
    // With a null buffer realpath allocates the result, which is freed once copied.
    char *r = realpath(path.c_str(), nullptr);
    if (!r)
        return false;
    *out = r;
    free(r);
    return true;
}
