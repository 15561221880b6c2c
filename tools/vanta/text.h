// Text forms of vanta's output: UTF-8 from the service's wide strings,
// terminal-safe text, column widths, JSON strings and CSV fields.
#pragma once
#include <string>
#include <vector>

std::string WideToUtf8(const std::wstring &w);
// False when text is not valid UTF-8.
bool Utf8ToWide(const std::string &text, std::wstring *w);

// Text for a terminal: control characters (which could move the cursor or
// retitle the window when a switch sends them) and bytes that are not UTF-8
// become U+FFFD.
std::string Printable(const std::string &text);
// Columns the text takes on a terminal (East Asian wide characters take two).
size_t DisplayWidth(const std::string &text);
std::string PadRight(const std::string &text, size_t width);

std::string CsvField(const std::string &text);

// The service's MAC form (02-00-00-00-00-01) of a MAC written with ':' or
// '-', in either case; empty when text is not a MAC.
std::string ServiceMac(const std::string &text);
bool IsIpv4(const std::string &text);

// Rows of cells in aligned columns (the first row is the heading); cells
// are made printable.
std::string TableText(const std::vector<std::vector<std::string>> &rows);
