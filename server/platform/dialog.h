// The save-file dialog of a graphical session.
#pragma once
#include <string>
// Asks for a file name to save to ("config File (*.cfg)", start name "*.cfg"
// in startDir, overwrite prompt). false when cancelled, when there is no
// graphical session with zenity installed, or when no answer came within
// timeoutSec (the dialog is then killed).
bool SaveFileDialog(const std::string &startDir, int timeoutSec, std::string *path);
// Runs argv[0] (found on PATH) without capabilities or inherited
// descriptors, its output into *out; true when it exited with 0 within
// timeoutSec, otherwise it is killed and the answer is false.
bool DialogRun(const char *const argv[], int timeoutSec, std::string *out);
