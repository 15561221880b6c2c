// Text encodings: the agents' legacy code page (the codepage setting,
// Windows-1252 by default), UTF-8 and wide text (std::wstring). None of these
// fail: bytes that cannot be converted are replaced, so the result is always
// usable (U+FFFD towards UTF-8 and wide text, '?' towards the legacy code page).
#pragma once
#include <cstddef>
#include <string>

const size_t NO_BYTE_LIMIT = (size_t)-1;

// The legacy code page by its iconv name (the host sets it at start); a name
// iconv does not know means Windows-1252.
void SetLegacyCodePage(const std::string &name);
std::string LegacyCodePage();

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const char *p, size_t n);
inline bool IsValidUtf8(const std::string &s) { return IsValidUtf8(s.data(), s.size()); }
// Any byte string as valid UTF-8: valid sequences are kept, each run of bytes
// that is not UTF-8 is read in the legacy code page.
std::string MakeValidUtf8(const std::string &bytes);

// Text fit for an XML document: valid UTF-8 (as above) with the characters XML
// 1.0 forbids even as references (controls other than TAB, LF, CR; U+FFFE,
// U+FFFF) replaced by U+FFFD. gSOAP writes a control character as "&#x1;",
// which a conforming parser rejects, so agents' texts go through this.
std::string MakeXmlText(const std::string &bytes);
std::wstring MakeXmlText(const std::wstring &text);

std::string LegacyToUtf8(const std::string &bytes);
// Characters the legacy code page lacks become '?'.
std::string Utf8ToLegacy(const std::string &utf8);

// Invalid UTF-8 is first made valid with MakeValidUtf8.
std::wstring Utf8ToWide(const std::string &utf8);
std::wstring LegacyToWide(const std::string &bytes);
// Encodes at most maxBytes bytes, cut on a character boundary.
std::string WideToUtf8(const std::wstring &text, size_t maxBytes = NO_BYTE_LIMIT);
std::string WideToLegacy(const std::wstring &text, size_t maxBytes = NO_BYTE_LIMIT);
