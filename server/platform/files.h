// Files and directories.
#pragma once
#include <cstddef>
#include <string>

// Directory of the running executable (from /proc/self/exe), no trailing '/'.
std::string ExecutableDirectory();
std::string CurrentDirectory();
// Reads at most limit bytes as the Windows C library's text mode would:
// CR LF becomes LF and a 0x1A byte ends the text. false when it cannot be opened.
bool ReadTextFile(const std::string &path, size_t limit, std::string *out);
// Reads the whole file as bytes, at most limit bytes. false when it cannot be opened.
bool ReadBinaryFile(const std::string &path, size_t limit, std::string *out);
bool FileExists(const std::string &path);
// Names of the regular files directly in dir, in the order the file system
// returns them. false when the directory cannot be read.
#include <vector>
bool ListDirectory(const std::string &dir, std::vector<std::string> *names);
// Absolute path with every link and "." or ".." resolved; false when it does not exist.
bool ResolvePath(const std::string &path, std::string *out);
