// GET /metrics: the watched switches, discovery, traps, configuration
// operations, upgrades and the process itself, for Prometheus. Each
// subsystem hands over a copy of its figures; the text is made after every
// lock is released.
#include "host/http/metrics.h"
#include "host/http/http_answer.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "engine/config.h"
#include "engine/text_forms.h"
#include "monitor/traps.h"
#include "platform/codepage.h"
#include "platform/tick.h"
#include "state/history.h"
#include "state/state_db.h"
#include "soapH.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

const char *const METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
static const char METRICS_PATH[] = "/metrics";
static const int SERVICE_UNAVAILABLE = 503;

// The two snapshot results are combined with &=, so one failed snapshot fails the whole gather.
// The other figures are read regardless, and startRead is always set here. Both lists are cleared
// first, so a reused MetricsFigures does not keep old entries.
int GatherMetrics(MetricsFigures *out)
{
    out->engineRunning = EngineRunning();
    out->pollingIntervalMs = EnginePollingIntervalMs();
    out->watched.clear();
    int ok = SnapshotMonitorFigures(out->watched, GetTick());
    out->discovered = DiscoverCount();
    out->trapsReceived = GetTrapCount();
    out->operations = GetOperateCounts();
    out->upgrades.clear();
    ok &= SnapshotUpgradeFigures(out->upgrades);
    out->processRead = ReadProcessFigures(&out->process) != 0;
    out->start = CurrentStartFacts();
    out->startRead = true;
    StateWriteHealth health = StateHealth();
    out->stateFailing = health.failing;
    out->stateFailedWrites = health.failedWrites;
    out->historyStored = HistoryStored();
    out->historyDropped = HistoryDropped();
    out->historyFailed = HistoryFailed();
    return ok;
}

std::string EscapeLabelValue(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

int IsMetricsPath(const char *path)
{
    return RequestPathIs(path, METRICS_PATH);
}

// Milliseconds as exact decimal seconds.
static std::string Seconds(uint64_t ms)
{
    char buf[32];
    // The remainder is padded to three digits: 1234 gives "1.234" and 5 gives "0.005".
    snprintf(buf, sizeof buf, "%" PRIu64 ".%03u", ms / 1000, (unsigned)(ms % 1000));
    return buf;
}

static std::string Number(uint64_t v)
{
    return std::to_string(v);
}

// Writes the HELP and TYPE lines, which go once before a family's samples. The help text is
// written as given.
static void Family(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels: the text between the braces, already escaped; may be empty.
static void Sample(std::string &out, const char *name, const std::string &labels, const std::string &value)
{
    // With empty labels there are no braces at all, as in "vanta_engine_up 1".
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

// A family of one sample without labels.
static void Single(std::string &out, const char *name, const char *type, const char *help, const std::string &value)
{
    Family(out, name, type, help);
    Sample(out, name, "", value);
}

static std::string Label(const char *name, const std::string &value)
{
    // Example: Label("mac", "00:11:22:33:44:55") gives mac="00:11:22:33:44:55" with the value
    // escaped.
    return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

static bool MacUnset(const uint8_t mac[6])
{
    // An all-zero MAC marks an entry that has not answered yet.
    static const uint8_t zero[6] = {0};
    return memcmp(mac, zero, 6) == 0;
}

// A switch's own text (name, location) in UTF-8.
static std::string NameText(const MonitorFigure &w, const char *text)
{
    // utf8Names says whether the switch's text is already UTF-8; if it is, only invalid bytes are
    // repaired, otherwise the text is converted from the legacy code page.
    return w.utf8Names ? MakeValidUtf8(text) : LegacyToUtf8(text);
}

static void WatchedSwitches(std::string &out, const std::vector<MonitorFigure> &watched)
{
    // Every per-switch series is keyed by the MAC alone, so that a rename or
    // a new address continues the same series; what describes the switch is
    // in vanta_switch_info, to be joined on mac. An entry watched by address
    // has no MAC until its first answer: it is only counted. Prometheus
    // refuses a series twice in one scrape; two entries can come to show one
    // switch when it moves to the address of another, and the first in the
    // list is the one its answers update.
    std::vector<std::string> keys;
    // keys and shown are filled together, so index i names the same switch in both for every
    // family below.
    std::set<std::string> seen;
    std::vector<const MonitorFigure *> shown;
    size_t withoutMac = 0;
    for (const MonitorFigure &w : watched) {
        if (MacUnset(w.mac)) {
            withoutMac++;
            continue;
        }
        std::string mac = MacToText(w.mac);
        // A MAC seen earlier in the list is skipped, which keeps the first entry as the existing
        // comment requires.
        if (!seen.insert(mac).second)
            continue;
        keys.push_back(Label("mac", mac));
        shown.push_back(&w);
    }
    // This count includes entries without a MAC and duplicates, so it can exceed the number of
    // series below.
    Single(out, "vanta_switches_watched", "gauge", "Switches on the watch list.", Number(watched.size()));
    Single(out, "vanta_switches_watched_without_mac", "gauge",
           "Watched entries added by address whose switch has never answered, so has no MAC and no series yet.",
           Number(withoutMac));
    Family(out, "vanta_switch_info", "gauge",
           "Always 1: what describes the watched switch now; join on mac for its name.");
    for (size_t i = 0; i < shown.size(); i++) {
        const MonitorFigure &w = *shown[i];
        // fwVersion may fill its array without a terminator; strnlen keeps the copy within it.
        std::string fw(w.fwVersion, strnlen(w.fwVersion, sizeof w.fwVersion));
        Sample(out, "vanta_switch_info",
               keys[i] + "," + Label("name", NameText(w, w.systemName)) + "," +
                   Label("location", NameText(w, w.location)) + "," + Label("ip", IpToText(w.ip)) + "," +
                   Label("firmware", MakeValidUtf8(fw)),
               "1");
    }
    Family(out, "vanta_switch_up", "gauge",
           "1 while the watched switch answers its polls, 0 after three unanswered polls in a row.");
    for (size_t i = 0; i < shown.size(); i++)
        Sample(out, "vanta_switch_up", keys[i], Number(shown[i]->alive ? 1 : 0));
    Family(out, "vanta_switch_last_answer_age_seconds", "gauge",
           "Seconds since the watched switch last answered; absent until its first answer.");
    for (size_t i = 0; i < shown.size(); i++) {
        // Before the first answer there is no age to give, so the switch has no sample here.
        if (shown[i]->answeredOnce)
            Sample(out, "vanta_switch_last_answer_age_seconds", keys[i], Seconds(shown[i]->sinceAnswerMs));
    }
    Family(out, "vanta_switch_outages_total", "counter",
           "Outages of the watched switch that have ended since it was watched (or the server started).");
    for (size_t i = 0; i < shown.size(); i++)
        Sample(out, "vanta_switch_outages_total", keys[i], Number(shown[i]->outagesEnded));
    Family(out, "vanta_switch_last_outage_seconds", "gauge",
           "Length of the switch's last ended outage, from its last answer before it to its first answer after "
           "it; absent until one has ended.");
    for (size_t i = 0; i < shown.size(); i++) {
        // Both outage families are written only after an outage has ended, so they never show a
        // zero for "none yet".
        if (shown[i]->outagesEnded)
            Sample(out, "vanta_switch_last_outage_seconds", keys[i], Seconds(shown[i]->lastOutageMs));
    }
    Family(out, "vanta_switch_last_outage_detection_seconds", "gauge",
           "Of that outage, the time from the last answer until the switch was declared unreachable.");
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown[i]->outagesEnded)
            Sample(out, "vanta_switch_last_outage_detection_seconds", keys[i], Seconds(shown[i]->lastDetectionMs));
    }
}

static void Upgrades(std::string &out, const std::vector<UpgradeFigure> &upgrades)
{
    // A MAC queued twice: the later record speaks for it.
    std::vector<const UpgradeFigure *> shown;
    std::set<std::string> seen;
    // Walking backwards makes the last record of a MAC the first one seen. The reverse restores
    // list order. Example: A, B, A' walks as A', B, skips A, and is shown as B, A'.
    for (size_t i = upgrades.size(); i-- > 0;) {
        if (seen.insert(MacToText(upgrades[i].mac)).second)
            shown.push_back(&upgrades[i]);
    }
    std::reverse(shown.begin(), shown.end());
    static const struct {
        const char *name;
        const char *help;
    } families[] = {
        {"vanta_upgrade_state", "Upgrade state of each queued switch: 0 waiting, 1 to 7 under way, "
                                "9 succeeded, 10 failed."},
        {"vanta_upgrade_failure_code", "Why the upgrade of the switch failed (1 to 10); 0 unless it failed."},
        {"vanta_upgrade_transferred_bytes", "Bytes of the file the switch has acknowledged."},
        {"vanta_upgrade_file_bytes", "Size of the file being sent to the switch; 0 until it is opened."},
    };
    // The family loop is outside the switch loop because each family's samples must follow its own
    // HELP and TYPE lines together.
    for (size_t k = 0; k < sizeof families / sizeof families[0]; k++) {
        Family(out, families[k].name, "gauge", families[k].help);
        for (const UpgradeFigure *u : shown) {
            // values follows the order of families, so values[k] belongs to the family being
            // written. The failure code is 0 unless the state is UPG_FAILED, and a negative size
            // shows as 0.
            int64_t values[] = {u->state, u->state == UPG_FAILED ? u->failedCode : 0, u->transmitted,
                                u->fileSize > 0 ? u->fileSize : 0};
            Sample(out, families[k].name, Label("mac", MacToText(u->mac)), std::to_string(values[k]));
        }
    }
}

// The names and texts every Prometheus client library uses for its process.
static void Process(std::string &out, const ProcessFigures &p)
{
    Single(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           Seconds(p.cpuMs));
    Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           Number(p.residentBytes));
    Single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", Number(p.virtualBytes));
    Single(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           Seconds(p.startTimeMs));
    Single(out, "process_open_fds", "gauge", "Number of open file descriptors.", Number(p.openFds));
    Single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", Number(p.maxFds));
}

// How the engine came to run and what the state database gave back.
static void StartAndState(std::string &out, const StartFacts &s, bool failing)
{
    Single(out, "vanta_engine_autostarted", "gauge",
           "1 when the server started the engine by itself (autostart), 0 otherwise.",
           Number(s.startedBySelf ? 1 : 0));
    Single(out, "vanta_engine_start_failures_total", "counter",
           "Failed engine starts the server tried by itself (autostart) since it started.", Number(s.failures));
    Single(out, "vanta_engine_last_start_failure_timestamp_seconds", "gauge",
           "When the last of the server's own engine starts failed (unix seconds); 0 when none did.",
           Number((uint64_t)s.lastFailureAt));
    Family(out, "vanta_engine_last_start_failure_info", "gauge", "Why the last of the server's own engine starts failed.");
    // The family header is always written; the sample appears only while a reason is known.
    if (!s.lastFailure.empty())
        Sample(out, "vanta_engine_last_start_failure_info", Label("reason", s.lastFailure), "1");
    Family(out, "vanta_state_database_info", "gauge",
           "The state database: off, open, started empty (a damaged file was moved aside), read-only, failed, "
           "failing (it was opened, its writes fail now: a full or failing disk).");
    // Opened once is not writable now: a full disk is a fault to see.
    bool opened = s.state == "open" || s.state == "started empty";
    // An open database whose writes now fail is shown as "failing" rather than as the state it was
    // opened in. No sample is written when the state is empty.
    if (!s.state.empty())
        Sample(out, "vanta_state_database_info", Label("state", opened && failing ? "failing" : s.state), "1");
    Single(out, "vanta_state_kept", "gauge",
           "1 when changes to the watched list and the history outlive a restart, 0 when they live in memory only.",
           Number(s.stateKept ? 1 : 0));
    Single(out, "vanta_watched_restored_timestamp_seconds", "gauge",
           "When the watched list was last read back from the state database (unix seconds); 0 never.",
           Number(s.restore.restored ? (uint64_t)s.restore.at : 0));
    Single(out, "vanta_watched_restored_switches", "gauge",
           "Switches the last read-back of the watched list gave.", Number(s.restore.restored ? s.restore.count : 0));
}

// Whether the state database takes writes now, and what became of the
// history's rows.
static void Storage(std::string &out, const MetricsFigures &f)
{
    Single(out, "vanta_state_writable", "gauge",
           "1 while the state database takes changes; 0 when it keeps none, is read-only or its last write failed.",
           Number(f.start.stateKept && !f.stateFailing ? 1 : 0));
    Single(out, "vanta_state_write_failures_total", "counter",
           "Writes to the state database that failed since the server started (SQLite's cause is in the log).",
           Number(f.stateFailedWrites));
    Family(out, "vanta_history_rows_total", "counter",
           "History rows since the server started, by outcome: stored, dropped (the queue in memory was full), "
           "failed (the database did not take them: a full or failing disk).");
    const struct {
        const char *outcome;
        uint64_t count;
    } rows[] = {{"stored", f.historyStored}, {"dropped", f.historyDropped}, {"failed", f.historyFailed}};
    for (const auto &r : rows)
        Sample(out, "vanta_history_rows_total", Label("outcome", r.outcome), Number(r.count));
}

// Room for the page in one block: a watched switch takes an info line of
// about 150 bytes and five lines of about 60.
static const size_t PAGE_FIXED_BYTES = 8192;
static const size_t PAGE_BYTES_PER_SWITCH = 512;

std::string MetricsText(const MetricsFigures &f)
{
    std::string out;
    // The reservation counts each upgrade record as a switch; the estimate only sizes the buffer,
    // and the string grows past it if needed.
    out.reserve(PAGE_FIXED_BYTES + PAGE_BYTES_PER_SWITCH * (f.watched.size() + f.upgrades.size()));
    Single(out, "vanta_engine_up", "gauge", "1 while the engine runs (started with EngineLayerStartup).",
           Number(f.engineRunning ? 1 : 0));
    Single(out, "vanta_monitor_polling_interval_seconds", "gauge", "Interval between two polls of a watched switch.",
           Seconds(f.pollingIntervalMs));
    WatchedSwitches(out, f.watched);
    Single(out, "vanta_switches_discovered", "gauge", "Switches in the discovered list.", Number(f.discovered));
    Single(out, "vanta_traps_received_total", "counter", "Traps received since the server started.",
           Number(f.trapsReceived));
    Family(out, "vanta_config_operations_total", "counter",
           "Configuration operations finished since the server started, by result: completed (the switch "
           "answered status 0), failed (any other status), timed_out (no answer).");
    const struct {
        const char *result;
        uint64_t count;
    } outcomes[] = {
        {"completed", f.operations.completed},
        {"failed", f.operations.failed},
        {"timed_out", f.operations.timedOut},
    };
    for (const auto &o : outcomes)
        Sample(out, "vanta_config_operations_total", Label("result", o.result), Number(o.count));
    Upgrades(out, f.upgrades);
    // startRead gates both the start facts and the storage figures, which read f.start too.
    if (f.startRead)
        StartAndState(out, f.start, f.stateFailing);
    if (f.startRead)
        Storage(out, f);
    if (f.processRead)
        Process(out, f.process);
    return out;
}

int ServeMetrics(struct soap *soap)
{
    // A list copied only in part would read as switches gone: the scrape
    // fails instead, and Prometheus keeps what it had.
    MetricsFigures f;
    // On 503 nothing is sent here: only the status is returned.
    if (!GatherMetrics(&f))
        return SERVICE_UNAVAILABLE;
    std::string body = MetricsText(f);
    return SendGeneratedPage(soap, 200, METRICS_CONTENT_TYPE, body);
}
