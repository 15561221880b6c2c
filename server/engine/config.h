// The engine's settings file "cfg/define.ecf": scrambled key=value lines with
// a two-byte checksum at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Intervals are written as at most four decimal digits.
constexpr uint32_t kMaxIntervalSec = 9999;
// Longest settings file accepted, in bytes as held in memory (line ends as
// CR LF, checksum included); the provisioned file is far shorter.
constexpr size_t kEngineConfigMaxBytes = 512;

// What reading the settings found. The settings are taken also when the
// base port is busy.
enum EngineConfigResult {
    CONFIG_UNUSABLE = 0,    // missing, unreadable or a wrong checksum
    CONFIG_READ = 1,        // read, and the base port can be bound
    CONFIG_PORT_BUSY = 2,   // read, but another socket holds the base port
};
EngineConfigResult ReadEngineConfig();
int WriteEngineConfig();

uint32_t GetPollingInterval();          // whole seconds
void SetPollingInterval(uint32_t sec);  // and WriteEngineConfig; capped at kMaxIntervalSec
uint32_t GetIgmpInterval();
void SetIgmpInterval(uint32_t sec);     // memory only until the next write; capped

// Pure forms used by the reader, the writer and the settings tool.
struct EngineSettings {
    uint32_t magicCookie;
    uint16_t basePort;
    uint32_t groupAddr;       // network order
    uint32_t pollingIntervalMs;
    uint32_t igmpIntervalMs;
};
// The settings in force, put there by ReadEngineConfig (or a test) while no
// engine thread runs; any thread may read them (chrony's CNF_Get* pattern:
// the module that reads the file owns them).
uint32_t EngineMagicCookie();
uint16_t EngineBasePort();
uint16_t EngineCmdPort();         // base+1, local source of requests to one agent
uint16_t EngineAgentPort();       // base+2, the agents' port
uint16_t EngineMulticastPort();   // base+6, local source of multicast requests
uint32_t EngineGroupAddr();       // network order
uint32_t EnginePollingIntervalMs();
uint32_t EngineIgmpIntervalMs();
// Puts s in force, the ports derived from its base port.
void SetEngineSettings(const EngineSettings &s);
// Seams for tests that drive one part with settings of their own.
void SetEngineMagicCookie(uint32_t cookie);
void SetEngineAgentPort(uint16_t port);
void SetPollingIntervalMs(uint32_t ms);   // memory only

// Parses the bytes of a settings file. Returns 1 when the checksum is right
// (out is then filled, absent keys with their defaults), else 0.
int ParseEngineConfigBytes(const std::string &bytes, EngineSettings *out);
// Builds the bytes of a settings file holding these settings (intervals in
// whole seconds, capped at kMaxIntervalSec).
std::string BuildEngineConfigBytes(const EngineSettings &s);
// Path of the settings file below the current directory.
std::string EngineConfigPath();
// Dotted IPv4 text to network order; 255.255.255.255 when malformed.
uint32_t DottedToGroupAddr(const std::string &text);
