// The log line's forms: journal priority or UTC time with the level, the
// level names of the setting, the filter, and the journal's stream check.
#include "platform/log.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(Log, LineStartsWithThePriorityUnderTheJournalElseWithTheTime)
{
    // 2026-12-13 06:42:11.007 UTC
    const long long at = 1797144131007LL;
    // Under the journal a line starts with its syslog priority: 3, 4, 6 or 7. Otherwise it starts
    // with the UTC time to the millisecond and the lowercase level name.
    const struct { LogLevel level; bool journal; const char *line; } cases[] = {
        {LOG_ERROR, true, "<3>Settings: x\n"},
        {LOG_WARNING, true, "<4>Settings: x\n"},
        {LOG_INFO, true, "<6>Settings: x\n"},
        {LOG_DEBUG, true, "<7>Settings: x\n"},
        {LOG_ERROR, false, "2026-12-13T06:42:11.007Z error: Settings: x\n"},
        {LOG_DEBUG, false, "2026-12-13T06:42:11.007Z debug: Settings: x\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatLogLine(c.level, c.journal, at, "Settings: x"), c.line);
}

TEST(Log, LevelNamesAndTheFilter)
{
    // Only the four lowercase names parse. On failure the level is left as it was, which is why
    // those cases expect the starting LOG_INFO.
    const struct { const char *name; bool ok; LogLevel level; } cases[] = {
        {"error", true, LOG_ERROR}, {"warning", true, LOG_WARNING}, {"info", true, LOG_INFO},
        {"debug", true, LOG_DEBUG}, {"DEBUG", false, LOG_INFO}, {"", false, LOG_INFO}, {"warn", false, LOG_INFO},
    };
    for (const auto &c : cases) {
        LogLevel l = LOG_INFO;
        EXPECT_EQ(ParseLogLevel(c.name, &l), c.ok) << c.name;
        EXPECT_EQ(l, c.level) << c.name;
    }
    // The filter passes the set level and the more severe ones. It is global, so the test puts
    // LOG_INFO back for the tests that follow.
    SetLogLevel(LOG_WARNING);
    EXPECT_TRUE(LogEnabled(LOG_ERROR));
    EXPECT_TRUE(LogEnabled(LOG_WARNING));
    EXPECT_FALSE(LogEnabled(LOG_INFO));
    EXPECT_FALSE(LogEnabled(LOG_DEBUG));
    SetLogLevel(LOG_INFO);
}

TEST(Log, JournalOnlyWhenTheVariableNamesThisStream)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // The text is the file's device and inode in decimal, joined by a colon, as fstat reports them
    // for the descriptor.
    std::string mine = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    // The same device with the next inode differs only in the inode, so the whole pair must match.
    std::string other = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino + 1);
    EXPECT_TRUE(StreamIsJournal(mine.c_str(), fileno(f)));
    // Inherited by a child whose output went elsewhere: not the journal.
    EXPECT_FALSE(StreamIsJournal(other.c_str(), fileno(f)));
    // A null, empty or unparsable value never counts as the journal.
    EXPECT_FALSE(StreamIsJournal(nullptr, fileno(f)));
    EXPECT_FALSE(StreamIsJournal("", fileno(f)));
    EXPECT_FALSE(StreamIsJournal("junk", fileno(f)));
    fclose(f);
}
