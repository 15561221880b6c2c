// Replacing a small file as a whole.
#pragma once
#include <string>
#include <string_view>

// Replaces (or creates) the file called name in the open directory dirfd:
// the bytes go to a fresh file created there exclusively under a random name
// (never an existing file, never through a link), are synced, and the file is
// renamed over name. A link at name is replaced, never followed; a file that
// existed keeps its permission bits. false when anything failed: name is then
// as it was and no temporary file is left.
bool ReplaceFileAt(int dirfd, const std::string &name, std::string_view bytes);

// The same for a path: its directory is opened and the last component replaced.
bool ReplaceFileBytes(const std::string &path, std::string_view bytes);
