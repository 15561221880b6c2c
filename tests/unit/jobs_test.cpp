// Plans computed against descriptions made here, and a job's window stepped
// through with the jobs' clock under the test's control (no engine runs, so
// nothing is sent: the window alone moves the job).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "engine/agent_fields.h"
#include "engine/text_forms.h"
#include "jobs/job_clock.h"
#include "jobs/job_runner.h"
#include "jobs/plan.h"

static PlanSwitch Switch(int n, const char *ip, const char *name, bool utf8 = true)
{
    PlanSwitch s;
    // Zeroing the whole record first means every field not set below reads as zero.
    memset(&s.rec, 0, sizeof s.rec);
    // The last MAC byte is n, so Switch(n) is the switch that Mac(n) names whenever n is 0 to 9.
    uint8_t mac[6] = {2, 0, 0, 0, 0, (uint8_t)n};
    memcpy(s.rec.macAddr, mac, 6);
    TextToIp(ip, s.rec.agentIpAddr);
    TextToIp("255.255.255.0", s.rec.agentNetmask);
    // Without FUN_UTF8_NAMES the switch takes names in its legacy code page, where the test of
    // reasons counts one byte per "é".
    s.rec.funBitmap0 = utf8 ? FUN_UTF8_NAMES : 0;
    // The name is stored through the systemName entry of the field table, in the same way
    // ComputePlan and the patterns later read it back.
    SetFieldRawText(&s.rec, *FindAgentField("systemName"), name);
    // By default a switch is not watched and counts as reachable. Only a watched switch that is
    // not reachable is reported as "unreachable".
    s.watched = false;
    s.reachable = true;
    return s;
}

// This is only right for n from 0 to 9. A two-digit n would give three hex digits in the last
// group and no longer match Switch(n).
static std::string Mac(int n) { return "02-00-00-00-00-0" + std::to_string(n); }

static std::vector<PlanSubnet> Lan()
{
    uint8_t a[4], m[4];
    TextToIp("10.0.0.1", a);
    TextToIp("255.255.255.0", m);
    PlanSubnet s;
    memcpy(&s.addr, a, 4);
    memcpy(&s.mask, m, 4);
    return {s};
}

static std::string Problems(const PlanEntry &e)
{
    // Each problem ends with ";" so a test can search all of an entry's problems with one find.
    std::string out;
    for (const std::string &p : e.problems)
        out += p + ";";
    return out;
}

TEST(Plan, EachReasonOnItsSwitch)
{
    // Switch 5 alone is built without UTF-8 names.
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "a"), Switch(2, "10.0.0.12", "b"),
                                     Switch(3, "10.0.0.13", "c"), Switch(4, "10.0.0.14", "d"),
                                     Switch(5, "10.0.0.15", "e", false)};
    // Switch 4 is watched and has stopped answering, which is what its row's "unreachable"
    // expects.
    known[3].watched = true;
    known[3].reachable = false;
    struct Case {
        std::string mac, field, value, problem;
    } cases[] = {
        {Mac(1), "agentIpAddr", "10.0.0.50", "planned for 2 switches"},
        {Mac(2), "agentIpAddr", "10.0.0.50", "planned for 2 switches"},
        {Mac(3), "agentIpAddr", "10.0.9.3", "outside the subnet"},
        {Mac(4), "location", "x", "unreachable"},
        {Mac(5), "systemName", "", "too long for the wire"},
        {"02-00-00-00-00-09", "location", "x", "unknown MAC"},
        {"02:00:00:00:00:01", "location", "y", "listed twice"},
        {"nonsense", "location", "y", "not a MAC address"},
    };
    // Twenty-one "é": one byte each in the legacy code page of switch 5, one
    // more than its name carries.
    cases[4].value = "";
    // Each pass adds the two UTF-8 bytes of one "é": 42 bytes in this text, 21 once converted for
    // switch 5.
    for (int i = 0; i < 21; i++)
        cases[4].value += "\xC3\xA9";
    std::vector<PlanRow> rows;
    for (const Case &c : cases)
        rows.push_back({c.mac, {{c.field, c.value}}});
    Plan plan = ComputePlan(rows, known, Lan());
    // One entry comes back for each row, in row order, even for rows whose MAC is unknown or not a
    // MAC at all. The loop below relies on this when it pairs entries[i] with cases[i].
    ASSERT_EQ(plan.entries.size(), sizeof cases / sizeof cases[0]);
    // A problem on any single entry makes the whole plan not applicable.
    EXPECT_FALSE(plan.Applicable());
    for (size_t i = 0; i < plan.entries.size(); i++)
        EXPECT_NE(Problems(plan.entries[i]).find(cases[i].problem), std::string::npos)
            << cases[i].mac << ": " << Problems(plan.entries[i]);
}

TEST(Plan, AddressInUseUnlessItsHolderMovesAway)
{
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "a"), Switch(2, "10.0.0.12", "b")};
    Plan taken = ComputePlan({{Mac(1), {{"agentIpAddr", "10.0.0.12"}}}}, known, Lan());
    EXPECT_NE(Problems(taken.entries[0]).find("in use by " + Mac(2)), std::string::npos);
    // A swap: each leaves the address the other takes.
    Plan swap = ComputePlan({{Mac(1), {{"agentIpAddr", "10.0.0.12"}}}, {Mac(2), {{"agentIpAddr", "10.0.0.11"}}}},
                            known, Lan());
    EXPECT_TRUE(swap.Applicable()) << Problems(swap.entries[0]) << Problems(swap.entries[1]);
}

TEST(Plan, ChangesNotSettableAndUnchanged)
{
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "old")};
    // Of five fields only one yields a change. The others are an address written differently, a
    // field that cannot be set, a masked secret and an unknown name.
    Plan plan = ComputePlan({{Mac(1),
                              {{"systemName", "new"}, {"agentIpAddr", "10.0.0.011"}, {"productName", "Other"},
                               {"wifiKey", "********"}, {"colour", "red"}}}},
                            known, Lan());
    // Neither the unsettable field nor the unknown one stops the plan from being applied.
    ASSERT_TRUE(plan.Applicable());
    const PlanEntry &e = plan.entries[0];
    ASSERT_EQ(e.changes.size(), 1u);   // 10.0.0.011 is the address it has
    EXPECT_EQ(e.changes[0].field, "systemName");
    EXPECT_EQ(e.changes[0].before, "old");
    ASSERT_EQ(e.notSettable.size(), 1u);   // secrets never compared
    EXPECT_EQ(e.notSettable[0].field, "productName");
    // The unknown field "colour" is reported once as a note on the whole plan, not as a problem on
    // the entry.
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_NE(plan.notes[0].find("colour"), std::string::npos);
}

TEST(Plan, PatternsAndCsv)
{
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "core"), Switch(2, "10.0.0.12", "edge")};
    // The rows follow the order of the MAC list given, so Mac(2) comes first. {n} counts from 1 in
    // that order, and {name} takes the switch's current systemName.
    std::vector<PlanRow> rows =
        PlanRowsFromPattern({Mac(2), Mac(1)}, {{"location", "Rack {n}"}, {"systemName", "{name}-old"}}, known);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].fields[0].second, "Rack 1");
    EXPECT_EQ(rows[0].fields[1].second, "edge-old");
    EXPECT_EQ(rows[1].fields[1].second, "core-old");
    std::vector<std::string> problems;
    // Writing the rows to CSV and reading them back must give the same MACs and the same field
    // pairs, in the same order.
    std::vector<PlanRow> back = PlanRowsFromCsv(PlanRowsCsv(rows), &problems);
    ASSERT_TRUE(problems.empty());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].mac, Mac(1));
    EXPECT_EQ(back[1].fields, rows[1].fields);
    // The problems vector is still empty here (asserted above), so exactly one problem means the
    // missing macAddr column is reported once.
    PlanRowsFromCsv("name,location\nx,y\n", &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("macAddr"), std::string::npos);
    // CRLF line ends are accepted. Inside a quoted field a doubled quote reads as one quote, and
    // the comma stays part of the value.
    std::vector<PlanRow> quoted = PlanRowsFromCsv("macAddr,location\r\n02-00-00-00-00-01,\"Hall \"\"A\"\", 2\"\r\n",
                                                  &problems);
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_EQ(quoted[0].fields[0].second, "Hall \"A\", 2");
}

// Milliseconds read by TestNow. Once TestNow is installed with SetJobClock, the jobs' clock reads
// this value.
static long long s_now;
static long long TestNow() { return s_now; }

// Set for one minute ahead: scheduled until then, running at its start, and
// at the window's end what has not started is left and reported.
TEST(Jobs, WindowStartsOnTimeAndLeavesWhatDidNotStart)
{
    // The fake clock is cleared with SetJobClock(nullptr) at the end of the test.
    SetJobClock(TestNow);
    s_now = 1800000000000LL;
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "a"), Switch(2, "10.0.0.12", "b")};
    JobOrder order;
    order.plan = ComputePlan({{Mac(1), {{"location", "L1"}}}, {Mac(2), {{"location", "L2"}}}}, known, Lan());
    // The window opens 60000 ms after the start and closes 120000 ms after it, so it is one minute
    // long.
    order.atMs = s_now + 60000;
    order.untilMs = s_now + 120000;
    order.createdBy = "test";
    // With passwords given, the job goes straight to its window, unlike the job of the next test.
    order.passwords.given = true;
    std::string why;
    // JobCreate returns 0 when it refuses, with the reason left in why.
    int64_t id = JobCreate(order, &why);
    ASSERT_NE(id, 0) << why;
    nlohmann::json j;
    struct Step {
        long long at;
        const char *state;
    } steps[] = {{0, "scheduled"}, {59999, "scheduled"}, {60000, "running"}, {119999, "running"}, {120000, "ended"}};
    for (const Step &s : steps) {
        s_now = 1800000000000LL + s.at;
        // Only JobsTurn moves the job. Changing s_now alone changes nothing until the next turn.
        JobsTurn();
        ASSERT_TRUE(JobJson(id, &j));
        EXPECT_EQ(j["state"], s.state) << "at +" << s.at << " ms";
    }
    // The start is recorded at the turn that found the window open, here exactly at +60000.
    EXPECT_EQ(j["startedMs"], 1800000000000LL + 60000);
    // No engine runs, so no switch ever starts. When the window closes, each one is left "not
    // started", with the window named as the reason.
    for (const nlohmann::json &s : j["switches"]) {
        EXPECT_EQ(s["state"], "not started");
        EXPECT_NE(s["result"].get<std::string>().find("the window ended"), std::string::npos);
    }
    std::vector<PlanRow> undo;
    ASSERT_TRUE(JobUndoRows(id, &undo, &why));
    EXPECT_TRUE(undo.empty());   // nothing was changed, so nothing to put back
    SetJobClock(nullptr);
}

TEST(Jobs, WithoutPasswordsItWaitsAndSaysSo)
{
    // This order sets no passwords and no start time, and the fake clock is not installed.
    std::vector<PlanSwitch> known = {Switch(1, "10.0.0.11", "a")};
    JobOrder order;
    order.plan = ComputePlan({{Mac(1), {{"location", "L1"}}}}, known, Lan());
    order.createdBy = "test";
    std::string why;
    int64_t id = JobCreate(order, &why);
    ASSERT_NE(id, 0) << why;
    JobsTurn();
    nlohmann::json j;
    ASSERT_TRUE(JobJson(id, &j));
    EXPECT_EQ(j["state"], "waiting for passwords");
    EXPECT_NE(j["reason"].get<std::string>().find("passwords are needed"), std::string::npos);
    // Cancelling is refused to anyone but the creator, and why says so. The creator "test" can
    // cancel even while the job waits.
    EXPECT_FALSE(JobCancel(id, "someone else", "", false, &why));
    EXPECT_NE(why.find("only whoever"), std::string::npos);
    EXPECT_TRUE(JobCancel(id, "test", "", false, &why)) << why;
    ASSERT_TRUE(JobJson(id, &j));
    EXPECT_EQ(j["state"], "cancelled");
}
