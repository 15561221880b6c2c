// vanta-ecf: creates a settings file cfg/define.ecf and shows the settings of
// one. The server reads the file but never creates it, so an installation
// provisions it with this tool.
#include "engine/config.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Running with bad arguments prints this text and exits with 2. File errors exit with 1, so the
// two can be told apart.
static const char kUsage[] =
    "usage: vanta-ecf create FILE [--cookie HEX] [--port HEX] [--group A.B.C.D]\n"
    "                        [--poll SEC] [--igmp SEC] [--force]\n"
    "       vanta-ecf show FILE\n"
    "\n"
    "create writes a settings file (defaults: cookie 0, port fc01, group\n"
    "239.255.255.100, poll 15, igmp 120); it keeps an existing file unless\n"
    "--force is given. Intervals are whole seconds, 0 to 9999.\n"
    "show prints the five settings; exit 1 when the file cannot be read or its\n"
    "checksum is wrong.\n";

static int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// Up to maxDigits hex digits, an optional 0x in front.
static bool ParseHex(const char *text, size_t maxDigits, uint32_t *out)
{
    // A leading 0x is skipped before counting digits. So "0x" alone leaves no digits and is
    // refused.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    size_t n = strlen(text);
    // The digit limit bounds the value: 8 digits fit the 32-bit cookie and 4 digits fit the 16-bit
    // port. Checking characters first refuses signs and spaces, which strtoul would otherwise
    // accept.
    if (n == 0 || n > maxDigits || strspn(text, "0123456789abcdefABCDEF") != n)
        return false;
    *out = (uint32_t)strtoul(text, nullptr, 16);
    return true;
}

static bool ParseSeconds(const char *text, uint32_t *out)
{
    size_t n = strlen(text);
    // At most 4 digits, so at most 9999 before the kMaxIntervalSec check. The later multiplication
    // by 1000 stays well within 32 bits.
    if (n == 0 || n > 4 || strspn(text, "0123456789") != n)
        return false;
    *out = (uint32_t)strtoul(text, nullptr, 10);
    return *out <= kMaxIntervalSec;
}

// Four decimal numbers 0..255; the reader would take other forms too, but a
// file made by hand should say plainly what it means.
static bool ParseGroup(const char *text, uint32_t *out)
{
    unsigned a, b, c, d;
    char end;
    // A fifth conversion (%c) succeeds only when text follows the fourth number. The count 4
    // therefore means nothing trails the address.
    if (sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    // sscanf's %u would also take leading spaces and signs. Allowing only digits and dots refuses
    // those forms.
    if (strspn(text, "0123456789.") != strlen(text))
        return false;
    *out = DottedToGroupAddr(text);
    return true;
}

static void PrintSettings(const EngineSettings &s)
{
    uint8_t g[4];
    // The group address is printed byte by byte in the order it is held in memory.
    memcpy(g, &s.groupAddr, 4);
    printf("magic_cookie=%08x\n", (unsigned)s.magicCookie);
    printf("udp_discovery_port=%04x (%u)\n", (unsigned)s.basePort, (unsigned)s.basePort);
    printf("multicast_group=%u.%u.%u.%u\n", g[0], g[1], g[2], g[3]);
    // Intervals are held in milliseconds and shown in whole seconds.
    printf("monitor_polling_interval=%u\n", (unsigned)(s.pollingIntervalMs / 1000));
    printf("igmp_report_interval=%u\n", (unsigned)(s.igmpIntervalMs / 1000));
}

static int Show(const char *path)
{
    std::string bytes;
    // Reading one byte more than the limit lets a file that is too long be told apart from one
    // exactly at the limit.
    if (!ReadBinaryFile(path, kEngineConfigMaxBytes + 1, &bytes)) {
        fprintf(stderr, "vanta-ecf: cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (bytes.size() > kEngineConfigMaxBytes) {
        fprintf(stderr, "vanta-ecf: %s: file too long (more than %zu bytes)\n", path, kEngineConfigMaxBytes);
        return 1;
    }
    EngineSettings s;
    // When ParseEngineConfigBytes refuses the bytes, this is reported as a wrong checksum, on
    // standard output, with exit 1.
    if (!ParseEngineConfigBytes(bytes, &s)) {
        printf("%s: checksum wrong\n", path);
        return 1;
    }
    PrintSettings(s);
    return 0;
}

static int Create(const char *path, int argc, char **argv)
{
    // These defaults match those named in kUsage. Any option given replaces only its own field.
    EngineSettings s = {0, 0xFC01, DottedToGroupAddr("239.255.255.100"), 15000, 120000};
    bool force = false;
    // Options come in name and value pairs, except --force, which may appear anywhere. A name with
    // no value after it is a usage error.
    for (int i = 0; i < argc; i++) {
        const char *opt = argv[i];
        if (!strcmp(opt, "--force")) {
            force = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        const char *val = argv[++i];
        uint32_t v;
        // A value that fails to parse falls through to the error branch, as does an unknown
        // option. Port 0 is refused.
        if (!strcmp(opt, "--cookie") && ParseHex(val, 8, &v))
            s.magicCookie = v;
        else if (!strcmp(opt, "--port") && ParseHex(val, 4, &v) && v != 0)
            s.basePort = (uint16_t)v;
        else if (!strcmp(opt, "--group") && ParseGroup(val, &v))
            s.groupAddr = v;
        else if (!strcmp(opt, "--poll") && ParseSeconds(val, &v))
            s.pollingIntervalMs = v * 1000;
        else if (!strcmp(opt, "--igmp") && ParseSeconds(val, &v))
            s.igmpIntervalMs = v * 1000;
        else {
            fprintf(stderr, "vanta-ecf: bad option or value: %s %s\n", opt, val);
            return Usage();
        }
    }
    // The error code is passed so that neither filesystem call throws. A failure to create the
    // folder is not reported here and shows up as the write failing.
    std::error_code ec;
    // A link counts as an existing file: without --force nothing replaces it.
    if (!force && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        fprintf(stderr, "vanta-ecf: %s exists; add --force to replace it\n", path);
        return 1;
    }
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);

    // errno at this point is what ReplaceFileBytes left, and it is printed with the failure.
    if (!ReplaceFileBytes(path, BuildEngineConfigBytes(s))) {
        fprintf(stderr, "vanta-ecf: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("wrote %s\n", path);
    PrintSettings(s);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    // show takes exactly one file. create hands all arguments after the file to Create.
    if (!strcmp(argv[1], "show") && argc == 3)
        return Show(argv[2]);
    if (!strcmp(argv[1], "create"))
        return Create(argv[2], argc - 3, argv + 3);
    return Usage();
}
