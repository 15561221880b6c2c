// switchsim: many simulated switch agents in one process. Shared records,
// settings and the routines the simulator's files offer each other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <netinet/in.h>
#include "codec.h"
#include "record.h"

// Answer modes: where an agent sends its answers.
enum SimMode { MODE_UNICAST = 0, MODE_BROADCAST = 1, MODE_MULTICAST = 2 };

// Upgrade progress of one agent, as `show` reports it.
enum SimUpgradeState {
    UPG_IDLE = 0,
    UPG_ACCEPTED,       // UPGRADE_REQ answered with status 0
    UPG_REFUSED,        // answered with status 2 or 10
    UPG_RECEIVING,      // TFTP write in progress
    UPG_REBOOTING,      // image complete, silent until the reboot is over
    UPG_DONE,           // rebooted (or image complete without reboot time)
    UPG_TFTP_ERROR,     // write request answered with ERROR
    UPG_ABORTED,        // transfer timed out or the client sent ERROR
};
const char *SimUpgradeStateName(int state);

// Faults and behaviour of one agent; every field can be set by name.
struct SimBehaviour {
    int mode;                   // SimMode
    double dropShare;           // share of answers not sent, 0..1
    uint32_t delayMs;           // every answer leaves this late
    int wrongCookie;            // answers and traps carry a wrong cookie
    int off;                    // silent: answers nothing, sends no traps
    int everyOther;             // answers only every other monitor poll
    int upgradeAccept;          // UPGRADE_RSP status: 0, 2 or 10
    int upgradeCheckPassword;   // refuse (status 2) an UPGRADE_REQ with a wrong password
    int tftpError;              // answer the TFTP write request with ERROR
    double eraseSeconds;        // first DATA block not acknowledged before this
    double rebootSeconds;       // silent this long after the final ACK
    int rebootLoader;           // comes back from the reboot in loader mode
    int shortItems;             // small numbers as one-byte items, item 54 as a digit
    int sendPassword;           // the payload carries item 9 with the password
    int wifi;                   // 0 no Wi-Fi items, 1 2.4 GHz, 2 also 5 GHz
    int wrongPasswordStatus;    // status of a command with a wrong old password
    std::string upgradeFwVersion; // fwVersion after a completed upgrade, empty: unchanged
};

struct SimAgent {
    SimRecord desc;           // current description, numbers in host order
    SimRecord factory;        // what RESTORE_REQ brings back
    std::string password;
    std::string factoryPassword;
    SimBehaviour beh;
    uint32_t monitorPolls;      // MONITOR_REQs seen, for every-other
    // The last command, so that its copies (one per PC address, by broadcast
    // and by multicast) are answered alike instead of applied again.
    uint16_t lastCmdSeq, lastCmdType, lastCmdStatus;
    uint64_t lastCmdMs;
    uint32_t trapSeq;
    // Upgrade.
    int upgState;
    std::string upgType, upgKey, upgPath;
    uint32_t upgDeclaredSize;
    uint32_t upgRequests;
    std::string tftpFileName;   // name of the last write request
    uint64_t imageSize;         // bytes of the last complete image
    std::string imageSha256;
    std::string imageFile;      // where it was stored, empty: memory only
    std::vector<uint8_t> image; // last complete image (kept unless --store)
    uint64_t rebootUntilMs;     // 0: not rebooting
    uint32_t reboots;
    // Counters.
    uint32_t requestsSeen, answersSent, trapsSent, commandsApplied, commandsRefused;
};

struct SimConfig {
    uint32_t cookie;
    uint16_t basePort;
    uint32_t group;             // network order
    std::string iface;          // LAN interface, empty: every interface
    uint32_t ifIndex;           // 0 when none was named
    int manageAddrs;            // add and remove the agents' addresses on iface
    std::string storeDir;       // images as <MAC>.bin, empty: memory only
    int tftp;                   // run the TFTP server
    uint16_t tftpPort;
    uint16_t trapPort;
    int quiet;
    uint32_t seed;
};

struct SimStats {
    uint64_t requests[32];      // by packet type
    uint64_t wrongCookieRequests, shortRequests, truncatedRequests, unknownRequests;
    uint64_t answersSent, answersDropped, answersDelayed, answersSilenced, sendErrors;
    uint64_t trapsSent, trapSent, trapExSent;
    uint64_t commandsApplied, commandsRefused;
    uint64_t upgradeRequests, imagesStored, tftpErrorsSent, tftpWrites, tftpBlocks;
};

// One field of the description: its name (the SimRecord member), the item
// that carries it and how, and where it lives in the record.
enum SimFieldKind {
    K_TEXT,     // text, capacity includes the NUL
    K_IP,       // 4 bytes, item length 8
    K_U16,      // fixed 16-bit
    K_U16B,     // 16-bit, or one byte when short items are asked for
    K_BOOTID,   // 16-bit, or one ASCII digit
    K_U32,      // 32-bit
    K_FUN,      // funBitmap0..3: item 129 carries all four, on funBitmap0
    K_HDR,      // header field, no item
};
enum SimFieldGroup { G_BASE, G_NONEMPTY, G_WIFI, G_WIFI5 };
struct SimField {
    const char *name;
    uint16_t item;
    uint8_t kind;
    uint8_t group;
    uint16_t offset;
    uint16_t size;
};
extern const SimField g_simFields[];
extern const size_t g_simFieldCount;

extern SimConfig g_simConfig;
extern SimStats g_simStats;
extern std::vector<SimAgent> g_simAgents;

// ---- sim_sys.cpp: clock, sockets, processes (the simulator's only OS seam)
uint64_t SimNowMs();
// Opens the agents' UDP socket on 0.0.0.0:base+2 and joins the group.
int SimNetOpenAgentSocket(std::string *err);
// Opens the TFTP server socket on 0.0.0.0:port.
int SimNetOpenTftpSocket(std::string *err);
int SimNetAgentSocket();
int SimNetTftpSocket();
// One datagram with its sender and the destination address it was sent to.
// Returns 1 with a datagram, 0 when nothing is waiting, -1 when it was cut
// (longer than cap) and dropped.
int SimNetRecv(int sock, uint8_t *buf, uint32_t cap, uint32_t *len, sockaddr_in *from, uint32_t *dst);
// Sends from the agents' socket with src (network order) as source address.
int SimNetSendFrom(int sock, uint32_t src, const sockaddr_in *to, const uint8_t *buf, uint32_t len);
// A socket bound to src:0, the transfer identifier of one TFTP transfer.
int SimNetOpenTransferSocket(uint32_t src);
int SimNetSendTo(int sock, const sockaddr_in *to, const uint8_t *buf, uint32_t len);
void SimNetClose(int sock);
uint32_t SimNetIfIndex(const std::string &name);
// Addresses on the interface, for --manage-addrs. Each returns 1 on success.
int SimNetAddAddrs(const std::vector<uint32_t> &addrs);
int SimNetDelAddrs(const std::vector<uint32_t> &addrs);
int SimNetLocalAddrs(std::vector<uint32_t> *out);
// Waits for input on the given descriptors; ready[i] is set for readable ones.
int SimWait(const std::vector<int> &fds, std::vector<char> *ready, int timeoutMs);
bool SimStopRequested();
void SimInstallSignals();
// Reads what standard input holds; returns false at its end.
bool SimReadStdin(std::string *buf);
int SimWriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

// ---- agents.cpp: descriptions, fields by name, lookups
void SimDefaultAgent(SimAgent *a, uint32_t number, const uint8_t mac[6], uint32_t ip, uint32_t mask, uint32_t gw);
// Sets a description or behaviour field from its text; fills err when refused.
int SimSetField(int idx, const std::string &name, const std::string &value, std::string *err);
// Applies "k=v k=v ..." tokens to an agent (population and config lines).
int SimApplyTokens(int idx, const std::vector<std::pair<std::string, std::string>> &tokens, std::string *err);
int SimParseTokens(const std::string &line, std::vector<std::pair<std::string, std::string>> *out, std::string *err);
int SimAddAgent(const SimAgent &a);
int SimFindByMac(const uint8_t mac[6]);
// Agents a datagram sent to dst reaches: all for broadcast and multicast.
void SimTargets(uint32_t dst, std::vector<int> *out, bool *all);
// Changes an agent's address (maps and, with --manage-addrs, the interface).
int SimMoveAgent(int idx, uint32_t newIp, std::string *note);
void SimRestoreFactory(int idx);
bool SimSilent(const SimAgent &a, uint64_t now);
void SimReleaseAddrs();
int SimClaimAddrs();
std::string SimShowAgent(int idx);
std::string SimListAgents();
const char *SimFieldNames();
// Text forms.
std::string SimIpText(uint32_t ip);
int SimParseIp(const std::string &text, uint32_t *ip);
std::string SimMacText(const uint8_t mac[6]);
int SimParseMac(const std::string &text, uint8_t mac[6]);
uint32_t SimRecIp(const uint8_t b[4]);
void SimPutRecIp(uint8_t b[4], uint32_t ip);
std::string JsonStr(const std::string &s);

// ---- payload.cpp: answer header and agent-info items
uint32_t SimBuildHeader(const SimAgent &a, uint16_t type, uint16_t seq, uint16_t status, uint8_t *buf);
// Appends the agent's description items at pos; returns the new position.
uint32_t SimAppendDescription(const SimAgent &a, uint8_t *buf, uint32_t pos, const char *eventText);

// ---- answers.cpp: request dispatch, faults, delayed sends
void SimHandleAgentDatagram(const uint8_t *data, uint32_t len, const sockaddr_in &from, uint32_t dst);
// Sends an answer of agent idx to the requester, through the agent's faults
// and answer mode.
void SimSendAnswer(int idx, const uint8_t *buf, uint32_t len, const sockaddr_in &requester);
void SimRunDelayed(uint64_t now);
int64_t SimNextDelayedMs(uint64_t now);
uint32_t SimRandomBelow(uint32_t n);
void SimSeedRandom(uint32_t seed);

// ---- commands.cpp: SET, SET_UNICAST, LOADER_SET, RESTORE
void SimHandleCommand(int idx, const SimHeader &h, const uint8_t *data, uint32_t len, const sockaddr_in &from);

// ---- traps.cpp
int SimSendTrap(int idx, const std::string &text, bool extended);
void SimSetTrapRate(double perSecond, int kind);
void SimRunTrapRate(uint64_t now);
int64_t SimNextTrapMs(uint64_t now);
const char *SimTrapKindName();
double SimTrapRate();

// ---- upgrade.cpp: UPGRADE_REQ, TFTP server, reboot
void SimHandleUpgradeRequest(int idx, const SimHeader &h, const uint8_t *data, uint32_t len, const sockaddr_in &from);
void SimHandleTftpRequest(const uint8_t *data, uint32_t len, const sockaddr_in &from, uint32_t dst);
void SimTransferSockets(std::vector<int> *fds);
void SimHandleTransferSocket(int fd);
void SimRunUpgradeTimers(uint64_t now);
int64_t SimNextUpgradeMs(uint64_t now);
void SimCloseTransfers();

// ---- control.cpp
// Runs one control line; returns the reply line (without its line end).
std::string SimControl(const std::string &line, bool *quit);

// ---- sha256.cpp
std::string Sha256Hex(const uint8_t *data, size_t len);

// Diagnostic line on standard error unless --quiet.
void SimLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
