// Replacing a small file as a whole.
#pragma once
#include <string>

// Writes the bytes to a temporary file beside path and renames it over path,
// so that a failed write never leaves a cut file behind. When no file can be
// created beside it (a folder without write permission), writes in place.
// false when the bytes could not be written.
bool ReplaceFileBytes(const std::string &path, const std::string &bytes);
