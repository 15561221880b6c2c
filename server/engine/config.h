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
