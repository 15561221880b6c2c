// The save-file dialog of a graphical session.
#pragma once
#include <string>
// Asks for a file name to save to ("config File (*.cfg)", start name "*.cfg"
// in startDir, overwrite prompt). false when cancelled or when there is no
// graphical session with zenity installed.
bool SaveFileDialog(const std::string &startDir, std::string *path);
