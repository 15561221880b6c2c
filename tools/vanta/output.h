// Switch text on its way out of vanta, in every form it prints: a switch
// (or anyone spoofing one) chooses its names, trap texts and locations, so a
// control character is shown as an escape, never sent to the terminal, and
// a CSV cell cannot become a spreadsheet formula.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

// Control characters (C0, DEL, C1) as \xHH, bytes that are not UTF-8 as
// \xHH; everything else as it is.
std::string ShownControls(const std::string &text);
// A CSV cell of text: controls shown (a leading tab or carriage return
// becomes \x09, \x0d), a text starting with =, +, -, @ prefixed with ' so
// that a spreadsheet takes it as text, then quoted as CSV needs.
std::string CsvCell(const std::string &text);
// JSON for a terminal: the dump escapes C0 already; DEL and C1 are escaped
// as \u007f ... \u009f too, which JSON reads back as the same text.
std::string JsonShown(const nlohmann::json &j, int indent = -1);
std::string JsonShown(const nlohmann::ordered_json &j, int indent = -1);
