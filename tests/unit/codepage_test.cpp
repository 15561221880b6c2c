// Code page conversions: UTF-8 validity, repair, legacy code page, wide text.
#include <gtest/gtest.h>
#include <string>
#include "platform/codepage.h"

namespace {

// Each test runs with the legacy code page forced to WINDOWS-1252 so that legacy byte expectations
// are fixed. The previous setting is saved here and put back in TearDown, so a test that switches
// code pages does not leak into later tests.
class CodePage : public testing::Test {
protected:
    void SetUp() override { saved_ = LegacyCodePage(); SetLegacyCodePage("WINDOWS-1252"); }
    void TearDown() override { SetLegacyCodePage(saved_); }
    std::string saved_;
};

TEST_F(CodePage, Utf8Validity)
{
    // Each case pairs a byte string with whether IsValidUtf8 must accept it. The embedded-NUL case
    // is built with an explicit length so that the NUL stays part of the input and counts as
    // valid.
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\x9C" "ber", true},
        {"\xE6\x9D\xB1\xE4\xBA\xAC", true},
        {"\xF0\x9F\x98\x80", true},                 // U+1F600
        {"\xF4\x8F\xBF\xBF", true},                 // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xC0\x80", false},                        // overlong NUL
        {"\xC1\xBF", false},                        // overlong
        {"\xE0\x80\xAF", false},                    // overlong
        {"\xF0\x80\x80\xAF", false},                // overlong
        {"\xED\xA0\x80", false},                    // surrogate
        {"\xF4\x90\x80\x80", false},                // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                            // lone continuation
        {"\xE6\x9D", false},                        // cut character
        {"Zentrale-\xE6\x9D", false},
        {"\xDC" "ber", false},                      // Windows-1252
    };
    // The failure message prints the bytes themselves, so a failing case can be identified in the
    // loop's output.
    for (const auto &c : cases)
        EXPECT_EQ(c.valid, IsValidUtf8(c.bytes)) << testing::PrintToString(c.bytes);
}

TEST_F(CodePage, MakeValidUtf8)
{
    // Input that is already valid passes through unchanged. Otherwise a byte that breaks UTF-8 is
    // read as a WINDOWS-1252 character, and a byte the code page leaves undefined becomes U+FFFD.
    // In the mixed case the sequences that are already valid UTF-8 are kept as they are.
    const struct {
        std::string in, out;
    } cases[] = {
        {"already valid \xC3\x9C", "already valid \xC3\x9C"},
        {"\xDC" "bergang", "\xC3\x9C" "bergang"},                       // legacy run
        {"Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},                     // é and €
        {"ok \xC3\x9C and \xFC", "ok \xC3\x9C and \xC3\xBC"},            // mixed: UTF-8 kept
        {"\x81", "\xEF\xBF\xBD"},                                         // undefined in 1252
        {"Zentrale-\xE6\x9D", "Zentrale-\xC3\xA6\xEF\xBF\xBD"},          // 0x9D undefined
    };
    for (const auto &c : cases) {
        std::string got = MakeValidUtf8(c.in);
        EXPECT_EQ(c.out, got) << testing::PrintToString(c.in);
        // Whatever the repair produces must itself pass the validity check.
        EXPECT_TRUE(IsValidUtf8(got));
    }
}

TEST_F(CodePage, XmlText)
{
    // Control characters other than tab, LF and CR become U+FFFD, and so do the noncharacters
    // U+FFFE and U+FFFF. A stray legacy byte is first repaired as in MakeValidUtf8. The wide
    // overload applies the same rules and keeps a character above U+FFFF whole.
    EXPECT_EQ("a\xEF\xBF\xBD" "b", MakeXmlText(std::string("a\x01" "b")));
    EXPECT_EQ("tab\tlf\ncr\r", MakeXmlText(std::string("tab\tlf\ncr\r")));
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", MakeXmlText(std::string("\xEF\xBF\xBE\xEF\xBF\xBF")));
    EXPECT_EQ("\xC3\xBC", MakeXmlText(std::string("\xFC")));
    EXPECT_EQ(L"a\uFFFDb\uFFFD", MakeXmlText(std::wstring(L"a\x1b" L"b\uFFFF")));
    EXPECT_EQ(L"\U0001F600", MakeXmlText(std::wstring(L"\U0001F600")));
}

TEST_F(CodePage, LegacyAndWide)
{
    EXPECT_EQ("\xC3\x9C\xE2\x82\xAC", LegacyToUtf8("\xDC\x80"));
    EXPECT_EQ("\xDC\x80", Utf8ToLegacy("\xC3\x9C\xE2\x82\xAC"));
    EXPECT_EQ("?x", Utf8ToLegacy("\xE6\x9D\xB1x"));       // not in the code page
    EXPECT_EQ(L"\u00DC\u6771", Utf8ToWide("\xC3\x9C\xE6\x9D\xB1"));
    EXPECT_EQ("\xC3\x9C\xE6\x9D\xB1", WideToUtf8(L"\u00DC\u6771"));
    EXPECT_EQ(L"\u00DC", LegacyToWide("\xDC"));
    // Wide conversion from invalid UTF-8 falls back to reading the bytes in the legacy code page.
    EXPECT_EQ(L"\u00FC", Utf8ToWide("\xFC"));               // invalid UTF-8 read as legacy
    EXPECT_EQ(std::wstring(L"a\0b", 3), Utf8ToWide(std::string("a\0b", 3)));

    // The code page is switched in mid-test, so the same character maps to a different legacy
    // byte. TearDown restores the saved setting.
    SetLegacyCodePage("CP437");
    EXPECT_EQ(L"\u00DC", LegacyToWide("\x9A"));
    EXPECT_EQ("\x9A", WideToLegacy(L"\u00DC"));
}

TEST_F(CodePage, CutOnCharacterBoundary)
{
    // The limit is a byte budget, and a character is never split. For example, max 3 gives "ab"
    // because the next character needs 2 bytes, and max 6 stops at 4 bytes because the next one
    // needs 3 (2+2+3=7). The last character needs 4 more bytes, so it appears only from 11.
    const std::wstring text = L"ab\u00DC\u6771\U0001F600";   // 1 1 2 3 4 bytes in UTF-8
    const struct {
        size_t max;
        const char *utf8;
    } cases[] = {
        {0, ""}, {1, "a"}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\x9C"}, {6, "ab\xC3\x9C"},
        {7, "ab\xC3\x9C\xE6\x9D\xB1"}, {10, "ab\xC3\x9C\xE6\x9D\xB1"},
        {11, "ab\xC3\x9C\xE6\x9D\xB1\xF0\x9F\x98\x80"}, {100, "ab\xC3\x9C\xE6\x9D\xB1\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.utf8, WideToUtf8(text, c.max)) << c.max;
    // Legacy: one byte per character here, '?' for those the code page lacks.
    EXPECT_EQ("ab\xDC", WideToLegacy(text, 3));
    EXPECT_EQ("ab\xDC??", WideToLegacy(text, 20));
}

}  // namespace
