// The settings file: every kind of line, the errors with their line numbers,
// and the environment over the file.
#include "platform/settings.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Whole-line and trailing comments, blank lines, a CR before the newline and spaces around '=' are
// all accepted. List items are trimmed and empty ones dropped, and tick_offset takes the largest
// 32-bit value.
TEST(Settings, ReadsKeysCommentsAndLists)
{
    HostSettings s = DefaultHostSettings();
    std::string err;
    ASSERT_TRUE(ParseHostSettings("# comment\n\n  listen = 0.0.0.0  # trailing\r\n"
                                  "allowed_hosts = pc.example, 10.0.0.5 ,,\n"
                                  "upgrade_parallel=8\nmax_request_bytes = 4096\n"
                                  "tick_offset = 4294967295\ncodepage = CP437\nlog_level = debug\n",
                                  "t.conf", &s, &err)) << err;
    EXPECT_EQ(s.listenAddress, "0.0.0.0");
    EXPECT_EQ(s.allowedHosts, (std::vector<std::string>{"pc.example", "10.0.0.5"}));
    EXPECT_EQ(s.upgradeParallel, 8);
    EXPECT_EQ(s.maxRequestBytes, 4096u);
    EXPECT_EQ(s.tickOffset, 0xFFFFFFFFu);
    EXPECT_EQ(s.legacyCodePage, "CP437");
    EXPECT_EQ(s.logLevel, "debug");
    EXPECT_EQ(s.ioTimeoutSec, 10);   // untouched keys keep their defaults
}

// Each error gives the file name, the line number with blank lines counted, and a message that
// quotes the raw value. Log levels are matched by exact case, and a 20-digit number is reported as
// not a whole number rather than as out of range.
TEST(Settings, RefusesBadLinesWithTheirNumber)
{
    const struct { const char *text, *error; } cases[] = {
        {"listen = 1.2.3.4\nno_such_key = 1\n", "t.conf:2: unknown key 'no_such_key'"},
        {"\n\nlisten\n", "t.conf:3: expected key = value"},
        {"upgrade_parallel = 0\n", "t.conf:1: upgrade_parallel: 0 is out of range 1..64"},
        {"io_timeout = 10s\n", "t.conf:1: io_timeout: '10s' is not a whole number"},
        {"request_timeout =\n", "t.conf:1: request_timeout: '' is not a whole number"},
        {"max_connections = 0\n", "t.conf:1: max_connections: 0 is out of range 1..1024"},
        {"max_request_bytes = 99999999999999999999\n",
         "t.conf:1: max_request_bytes: '99999999999999999999' is not a whole number"},
        {"log_level = loud\n", "t.conf:1: log_level: 'loud' is not one of: error warning info debug"},
        {"log_level = Info\n", "t.conf:1: log_level: 'Info' is not one of: error warning info debug"},
    };
    for (const auto &c : cases) {
        // Each case starts from fresh defaults, so none starts from another's values.
        HostSettings s = DefaultHostSettings();
        std::string err;
        EXPECT_FALSE(ParseHostSettings(c.text, "t.conf", &s, &err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
}

// The file gives io_timeout 20 and the environment 30, and the environment wins. An out-of-range
// environment value fails the load, and its error has no file:line prefix.
TEST(Settings, EnvironmentOverridesTheFile)
{
    char path[] = "/tmp/settings_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "listen = 10.1.1.1\nio_timeout = 20\n";
    // sizeof text counts the terminating NUL, so one byte is taken off to write only the text.
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)sizeof text - 1);
    close(fd);
    setenv("VANTA_IO_TIMEOUT", "30", 1);
    std::string err;
    EXPECT_TRUE(LoadHostSettings(path, &err)) << err;
    EXPECT_EQ(HostSettingsInForce().listenAddress, "10.1.1.1");
    EXPECT_EQ(HostSettingsInForce().ioTimeoutSec, 30);
    setenv("VANTA_IO_TIMEOUT", "0", 1);
    EXPECT_FALSE(LoadHostSettings(path, &err));
    EXPECT_EQ(err, "VANTA_IO_TIMEOUT: 0 is out of range 1..600");
    EXPECT_EQ(HostSettingsInForce().ioTimeoutSec, 30);   // a failed load changes nothing
    // The variable is unset before the last load so the environment cannot change the defaults it
    // checks.
    unsetenv("VANTA_IO_TIMEOUT");
    unlink(path);
    EXPECT_TRUE(LoadHostSettings(path, &err)) << err;   // a missing file: defaults
    EXPECT_EQ(HostSettingsInForce().listenAddress, "127.0.0.1");
}
