// Device-list files against records written out by hand at the format's offsets.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include "engine/agent_record.h"
#include "files/devlist.h"
#include "monitor/monitor.h"
#include "files/devlist.h"
#include "soapH.h"
#include "test_files.h"

namespace {

// A fresh lists folder for each test; names below are taken inside it.
std::string g_folder;

// Joins a name to the folder made by the running test's SetUp, so it is only meaningful after
// SetUp has set g_folder.
std::string TempPath(const char *name)
{
    return g_folder + "/" + name;
}

// One record as the file holds it, byte by byte.
std::string HandRecord(uint8_t lastIpByte, uint8_t lastMacByte, uint32_t alive)
{
    // Builds the 1976 bytes of one stored record. Every byte not set below stays zero, so a
    // comparison with a saved file also checks that the code writes zeros there.
    std::string r(1976, '\0');
    memcpy(&r[0], "GS108", 5);                       // productName
    memcpy(&r[41], "core", 4);                       // systemName
    memcpy(&r[62], "rack 2", 6);                     // location
    const uint8_t ip[4] = {10, 77, 1, lastIpByte};
    memcpy(&r[304], ip, 4);                          // agentIpAddr, network order
    const uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(&r[308], mask, 4);                        // agentNetmask
    r[370] = 1;                                      // dhcpMode 1, little-endian
    memcpy(&r[372], "1.0.4", 5);                     // fwVersion
    // Little-endian 0x012C, which is 300.
    r[396] = 0x2c; r[397] = 0x01;                    // groupTimer 300
    // Byte 759 is the high byte of the little-endian word at 756, so 0x20 there gives 0x20000000,
    // which is bit 29.
    r[756 + 3] = 0x20;                               // funBitmap0 bit 29
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, lastMacByte};
    memcpy(&r[1156], mac, 6);                        // macAddr
    // Only the low byte of alive is written, so callers pass 0 or 1.
    r[1968] = (char)alive;                           // alive, little-endian u32
    return r;
}

// Copies sizeof rec bytes from the string, so the string must hold at least that many; HandRecord
// gives exactly 1976.
AgentRecord RecordFromBytes(const std::string &bytes)
{
    AgentRecord rec;
    memcpy(&rec, bytes.data(), sizeof rec);
    return rec;
}

class DeviceListFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Empties the watched list before each test so that entries from an earlier test cannot
        // change the counts checked here.
        ClearMonitorList();
        soap_init(&soap);
        char dir[] = "/tmp/devlistXXXXXX";
        g_folder = mkdtemp(dir);
        DeviceListSettings s;
        s.folder = g_folder;
        // A limit of three records, so the four-record many.cfg below is one record too many.
        s.maxRecords = 3;
        SetDeviceListSettings(s);
    }
    void TearDown() override
    {
        ClearMonitorList();
        soap_destroy(&soap);
        soap_end(&soap);
        soap_done(&soap);
        system(("rm -rf " + g_folder).c_str());
        // Puts back default settings only after the folder is removed, so no later test saves into
        // or loads from this test's folder.
        SetDeviceListSettings(DeviceListSettings());
    }
    struct soap soap;
};

TEST_F(DeviceListFile, SavedBytesMatchHandWrittenRecordsAndHoldNoPasswords)
{
    AgentRecord a = RecordFromBytes(HandRecord(11, 0x11, 0));
    strcpy(a.oldPassword, "secret");
    strcpy(a.newPasseord, "secret2");
    AgentRecord b = RecordFromBytes(HandRecord(12, 0x12, 0));
    // The passwords set above are absent from the expected bytes, which proves the save wrote
    // zeros in both password fields. The expected records are also alive 1 although they were
    // added with alive 0.
    ASSERT_EQ(1, AddMonitorEntry(a));
    ASSERT_EQ(1, AddMonitorEntry(b));
    std::string path = TempPath("list.cfg");
    ASSERT_EQ(1, SaveDeviceList(g_folder, path));
    // A new entry is alive and has not answered yet.
    EXPECT_EQ(HandRecord(11, 0x11, 1) + HandRecord(12, 0x12, 1), ReadAll(path));
}

TEST_F(DeviceListFile, EmptyListSavesEmptyFile)
{
    std::string path = TempPath("empty.cfg");
    ASSERT_EQ(1, SaveDeviceList(g_folder, path));
    EXPECT_EQ(0u, ReadAll(path).size());
}

TEST_F(DeviceListFile, UnwritablePathIsReported)
{
    unsigned int errorcode = 0;
    // A relative name whose directory does not exist inside the folder must fail with errorcode 1.
    ns__SaveFile(&soap, L"nonexistent-dir/x.cfg", errorcode);
    EXPECT_EQ(1u, errorcode);
}

TEST_F(DeviceListFile, LoadGivesBackEverySwitchInfoField)
{
    std::string path = TempPath("load.cfg");
    WriteAll(path, HandRecord(21, 0x21, 1) + HandRecord(22, 0x22, 0));
    ns__MonitorList out;
    std::wstring wpath(path.begin(), path.end());
    ASSERT_EQ(SOAP_OK, ns__LoadFile(&soap, wpath, out));
    EXPECT_EQ(0, out.nErrorCode);
    ASSERT_EQ(2, out.nMonitorNum);
    const ns__SwitchInfo &s = out.arrList[0].monitorInfo;
    EXPECT_EQ("GS108", s.productName);
    EXPECT_EQ(L"core", s.systemName);
    EXPECT_EQ(L"rack 2", s.location);
    EXPECT_EQ("10.77.1.21", s.agentIpAddr);
    EXPECT_EQ("255.255.255.0", s.agentNetmask);
    EXPECT_EQ(1, s.dhcpMode);
    EXPECT_EQ("1.0.4", s.fwVersion);
    EXPECT_EQ(300u, s.groupTimer);
    EXPECT_EQ("02-00-00-00-00-21", s.macAddr);
    EXPECT_EQ(1, out.arrList[0].isAlive);
    EXPECT_EQ(0, out.arrList[1].isAlive);
    // The second record's stored alive 0 comes back as isAlive 0, and recvFlag starts at 0.
    EXPECT_EQ(0, out.arrList[0].recvFlag);

    MonitorSnapshot snap;
    ASSERT_EQ(1, ReadMonitorEntry(1, &snap));
    EXPECT_EQ(22, snap.agent.agentIpAddr[3]);
    // The load replaced the list with exactly the two file records, so index 2 is empty.
    EXPECT_EQ(0, ReadMonitorEntry(2, &snap));
}

TEST_F(DeviceListFile, LoadFaultsLeaveTheListAsItWas)
{
    AgentRecord kept = RecordFromBytes(HandRecord(5, 0x05, 0));
    // Each refused load below must leave exactly this one entry, with last address byte 5, in the
    // list.
    ASSERT_EQ(1, AddMonitorEntry(kept));
    struct Case { const char *what; std::string bytes; bool create; int handler; int errorcode; int returned; };
    mkdir(TempPath("dir").c_str(), 0700);
    // Opening a FIFO with no writer for reading blocks, so this case only finishes if the load
    // never waits on it.
    mkfifo(TempPath("fifo").c_str(), 0600);
    std::string many;
    for (int i = 0; i < 4; i++)
        many += HandRecord((uint8_t)(50 + i), (uint8_t)(0x50 + i), 1);
    WriteAll(TempPath("many.cfg"), many);
    // The folder is itself under /tmp, so this file can be reached both by its absolute path and
    // by a "../" name.
    WriteAll("/tmp/devlist-outside.cfg", HandRecord(61, 0x61, 1));
    struct Named { const char *what; std::wstring name; };
    const Named refused[] = {
        {"a directory", L"dir"},
        {"a FIFO without writer", L"fifo"},
        {"more records than a list may hold", L"many.cfg"},
        {"a file outside the folder", L"/tmp/devlist-outside.cfg"},
        {"a way out of the folder", L"../devlist-outside.cfg"},
        {"a system file", L"/etc/services"},
        {"a device", L"/dev/zero"},
    };
    for (const Named &n : refused) {
        SCOPED_TRACE(n.what);
        ns__MonitorList out;
        ASSERT_EQ(SOAP_OK, ns__LoadFile(&soap, n.name, out));
        EXPECT_EQ(1, out.nErrorCode);
        EXPECT_EQ(0, out.nMonitorNum);
        MonitorSnapshot snap;
        ASSERT_EQ(1, ReadMonitorEntry(0, &snap));
        EXPECT_EQ(5, snap.agent.agentIpAddr[3]);
        EXPECT_EQ(0, ReadMonitorEntry(1, &snap));
    }
    remove("/tmp/devlist-outside.cfg");
    // A missing file gives error 1 and no entries. One record plus a stray byte gives error 1 yet
    // reports one record. A duplicate address makes the handler return -1 with two records
    // reported. In every case the watched list stays unchanged.
    const Case cases[] = {
        {"missing file", "", false, SOAP_OK, 1, 0},
        {"1977 bytes", HandRecord(31, 0x31, 1) + std::string(1, 'x'), true, SOAP_OK, 1, 1},
        {"duplicate address", HandRecord(41, 0x41, 1) + HandRecord(41, 0x42, 1), true, -1, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = TempPath("bad.cfg");
        if (c.create)
            WriteAll(path, c.bytes);
        ns__MonitorList out;
        std::wstring wpath(path.begin(), path.end());
        EXPECT_EQ(c.handler, ns__LoadFile(&soap, wpath, out));
        // nErrorCode is only checked when the handler returned SOAP_OK.
        if (c.handler == SOAP_OK) {
            EXPECT_EQ(c.errorcode, out.nErrorCode);
        }
        EXPECT_EQ(c.returned, out.nMonitorNum);
        MonitorSnapshot snap;
        ASSERT_EQ(1, ReadMonitorEntry(0, &snap));
        EXPECT_EQ(5, snap.agent.agentIpAddr[3]);
        EXPECT_EQ(0, ReadMonitorEntry(1, &snap));
    }
}

TEST_F(DeviceListFile, EmptyFileClearsTheList)
{
    ASSERT_EQ(1, AddMonitorEntry(RecordFromBytes(HandRecord(5, 0x05, 0))));
    std::string path = TempPath("empty.cfg");
    WriteAll(path, "");
    ns__MonitorList out;
    std::wstring wpath(path.begin(), path.end());
    // Unlike a missing file, an empty file is a valid empty list: error 0, and the previous entry
    // is removed.
    ASSERT_EQ(SOAP_OK, ns__LoadFile(&soap, wpath, out));
    EXPECT_EQ(0, out.nErrorCode);
    EXPECT_EQ(0, out.nMonitorNum);
    MonitorSnapshot snap;
    EXPECT_EQ(0, ReadMonitorEntry(0, &snap));
}

// Texts that are not UTF-8 or hold control characters are cleaned for the
// answer only: the watched list keeps the stored bytes, and a save after the
// load writes the file back as it was.
TEST_F(DeviceListFile, LoadKeepsTheStoredBytesOfEveryRecord)
{
    std::string rec = HandRecord(71, 0x71, 1);
    // 0xE4 is not valid UTF-8 and 0x01 is a control character; both must be cleaned in the answer
    // but kept in the list.
    memcpy(&rec[0], "Ger\xE4t-\x01X", 8);              // productName
    memcpy(&rec[41], "S\xFC" "d\x7F", 4);                  // systemName
    WriteAll(TempPath("odd.cfg"), rec);
    ns__MonitorList out;
    ASSERT_EQ(SOAP_OK, ns__LoadFile(&soap, L"odd.cfg", out));
    ASSERT_EQ(1, out.nMonitorNum);
    EXPECT_EQ(std::string::npos, out.arrList[0].monitorInfo.productName.find('\x01'));
    MonitorSnapshot snap;
    ASSERT_EQ(1, ReadMonitorEntry(0, &snap));
    // The whole snapshot record must equal the file bytes, so cleaning touched only the returned
    // copy.
    EXPECT_EQ(0, memcmp(rec.data(), &snap.agent, sizeof snap.agent));
    // Starts at 1 so that a 0 afterwards proves the save set it.
    unsigned int errorcode = 1;
    ns__SaveFile(&soap, L"again.cfg", errorcode);
    EXPECT_EQ(0u, errorcode);
    EXPECT_EQ(rec, ReadAll(TempPath("again.cfg")));
}

TEST_F(DeviceListFile, SaveOutsideTheFolderIsRefusedAndChangesNothing)
{
    ASSERT_EQ(1, AddMonitorEntry(RecordFromBytes(HandRecord(5, 0x05, 0))));
    WriteAll("/tmp/devlist-victim", "keep me");
    symlink("/tmp/devlist-victim", TempPath("link.cfg").c_str());
    // Covers an absolute path outside the folder, a "../" escape, a symlink inside the folder that
    // points outside, and an empty name.
    const wchar_t *names[] = {L"/tmp/devlist-victim", L"../devlist-victim", L"link.cfg", L""};
    for (const wchar_t *name : names) {
        unsigned int errorcode = 0;
        ns__SaveFile(&soap, name, errorcode);
        EXPECT_EQ(1u, errorcode);
    }
    // None of the refused saves may write through to the target, including the one made through
    // the symlink.
    EXPECT_EQ("keep me", ReadAll("/tmp/devlist-victim"));
    remove("/tmp/devlist-victim");
}

}  // namespace
