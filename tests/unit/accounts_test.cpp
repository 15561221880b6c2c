// Accounts: the users file's lines, the role table's answers for paths it
// does not know, and the session cookie among others.
#include <gtest/gtest.h>
#include "host/access/roles.h"
#include "host/access/sessions.h"
#include "host/access/users.h"

namespace {

// One hash text reused for every account line, so that only the name, the role and the form of
// each line decide whether the line is taken.
const char HASH[] = "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/";

TEST(Accounts, UsersFileLinesAreTakenOrLeftOutWithTheirReason)
{
    std::string text = std::string("# team\n") + "ada:admin:" + HASH + "\n" + "otto:operator:" + HASH + "\r\n" +
                       "bad name:viewer:" + HASH + "\n" + "eve:root:" + HASH + "\n" + "mal:viewer:plain\n" +
                       "ada:viewer:" + HASH + "\n" + "nocolons\n\n";
    std::vector<std::string> errors;
    std::vector<Account> accounts = ParseUsersText(text, &errors);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].name, "ada");
    EXPECT_EQ(accounts[0].role, ROLE_ADMIN);
    EXPECT_EQ(accounts[1].name, "otto");
    EXPECT_EQ(accounts[1].role, ROLE_OPERATOR);
    EXPECT_EQ(accounts[1].hash, HASH) << "the CR of a CR LF line is not the hash's";
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("line 4"), std::string::npos) << errors[0];
    EXPECT_NE(errors[3].find("comes twice"), std::string::npos) << errors[3];
}

TEST(Accounts, PathsTheTableDoesNotKnowFailClosed)
{
    // Query strings do not change the answer; a path no row names needs admin for POST and viewer
    // for GET.
    const struct { const char *method, *target; Role least; bool soap, changes; } cases[] = {
        {"GET", "/", ROLE_NONE, false, false},
        {"GET", "/tools/js_client/index.html?x=1", ROLE_NONE, false, false},
        {"POST", "/login", ROLE_NONE, false, true},
        {"POST", "/", ROLE_VIEWER, true, true},
        {"GET", "/history/audit?limit=5", ROLE_ADMIN, false, false},
        {"GET", "/history/traps", ROLE_VIEWER, false, false},
        {"HEAD", "/state", ROLE_VIEWER, false, false},
        {"PUT", "/files/firmware/a.bin", ROLE_OPERATOR, false, true},
        {"PUT", "/files/lists/a", ROLE_ADMIN, false, true},
        {"DELETE", "/files/firmware/a.bin", ROLE_ADMIN, false, true},
        {"POST", "/somewhere/new", ROLE_ADMIN, false, true},
        {"GET", "/somewhere/new", ROLE_VIEWER, false, false},
    };
    for (const auto &c : cases) {
        // Each out-parameter starts as the opposite of the expected answer, so a PathLeastRole
        // that left one unwritten fails here.
        bool soap = !c.soap, changes = !c.changes;
        EXPECT_EQ(PathLeastRole(c.method, c.target, &soap, &changes), c.least) << c.method << " " << c.target;
        EXPECT_EQ(soap, c.soap) << c.target;
        EXPECT_EQ(changes, c.changes) << c.target;
    }
    EXPECT_EQ(FindOperationRule("NoSuchOperation"), nullptr);
    // A new operation in the service needs its row in the table and this count raised with it.
    EXPECT_EQ(OPERATION_RULE_COUNT, 29u) << "every operation of the service has its row";
}

TEST(Accounts, SessionCookieIsFoundAmongOthersAndEndsWithItsAccount)
{
    EXPECT_EQ(SessionTokenOf("a=1; vanta_session=abc; b=2"), "abc");
    // The cookie name must match whole, so vanta_sessionx is passed over, and a name that only
    // appears inside another cookie's value is not taken.
    EXPECT_EQ(SessionTokenOf("vanta_sessionx=abc; vanta_session=def"), "def");
    EXPECT_EQ(SessionTokenOf("other=vanta_session=abc"), "");
    EXPECT_EQ(SessionTokenOf(nullptr), "");
    Session s;
    std::string token = SessionOpen("ada", ROLE_ADMIN, &s);
    // The token is 64 characters long, and the CSRF value differs from it.
    ASSERT_EQ(token.size(), 64u);
    EXPECT_NE(s.csrf, token);
    Session found;
    ASSERT_TRUE(SessionFind(token, &found));
    EXPECT_EQ(found.user, "ada");
    // SessionFind takes the role from the account list as it is now, so the same token reads
    // viewer after this call and finds nothing once the list is empty.
    SessionsKeepAccounts({{"ada", ROLE_VIEWER, HASH}});
    ASSERT_TRUE(SessionFind(token, &found));
    EXPECT_EQ(found.role, ROLE_VIEWER) << "a session takes its account's role as it is now";
    SessionsKeepAccounts({});
    EXPECT_FALSE(SessionFind(token, &found)) << "an account that left ends its sessions";
}

} // namespace
