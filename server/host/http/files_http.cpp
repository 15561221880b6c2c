// The data folders over HTTP. The page picks device lists and firmware images
// from these listings, and uploads an image, because the files are read by
// the service's user on this machine, not by the browser.
#include "host/http/files_http.h"
#include "host/http/http_answer.h"
#include "platform/log_text.h"
#include "platform/codepage.h"
#include "platform/folder.h"
#include "platform/settings.h"
#include "soapH.h"
#include "platform/log.h"
#include <nlohmann/json.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char FILES_PREFIX[] = "/files/";
static const char JSON_TYPE[] = "application/json; charset=utf-8";

// The folder a path names: "lists" or "firmware", and what follows it.
static const std::string *FolderOf(const std::string &path, std::string *rest)
{
    static const struct { const char *name; std::string HostSettings::*dir; } folders[] = {
        {"lists", &HostSettings::listsDir},
        {"firmware", &HostSettings::firmwareDir},
    };
    size_t n = sizeof FILES_PREFIX - 1;
    if (path.compare(0, n, FILES_PREFIX) != 0)
        return nullptr;
    for (const auto &f : folders) {
        size_t len = strlen(f.name);
        if (path.compare(n, len, f.name) == 0 && (path.size() == n + len || path[n + len] == '/')) {
            *rest = path.size() > n + len ? path.substr(n + len + 1) : "";
            return &(HostSettingsInForce().*f.dir);
        }
    }
    return nullptr;
}

// The request path without its query.
static std::string PathOf(const char *path)
{
    std::string p = path ? path : "";
    size_t q = p.find('?');
    return q == std::string::npos ? p : p.substr(0, q);
}

int IsFilesPath(const char *path)
{
    std::string rest;
    return FolderOf(PathOf(path), &rest) != nullptr;
}

// A name the upload may create: one component of letters, digits, '.', '_'
// and '-', not starting with '.' (no hidden or temporary names, no "..").
static bool UploadNameValid(const std::string &name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

static int SendJson(struct soap *soap, int status, const nlohmann::json &body)
{
    return SendGeneratedPage(soap, status, JSON_TYPE, body.dump());
}

static int SendError(struct soap *soap, int status, const char *why)
{
    Log(LOG_WARNING, "files: %d %s", status, why);
    return SendJson(soap, status, {{"error", why}});
}

int ServeFileList(struct soap *soap)
{
    std::string rest;
    const std::string *dir = FolderOf(PathOf(soap->path), &rest);
    std::vector<FolderEntry> entries;
    if (!dir || !rest.empty())
        return SendError(soap, 404, "no such folder");
    if (!ListFolder(*dir, &entries))
        return SendError(soap, 500, "the folder cannot be read");
    nlohmann::json files = nlohmann::json::array();
    for (const FolderEntry &e : entries) {
        // A name that is not UTF-8 could not be sent back as it is.
        if (!IsValidUtf8(e.name))
            continue;
        files.push_back({{"name", e.name}, {"size", e.size}, {"mtime", e.mtime}});
    }
    return SendJson(soap, 200, {{"files", files}});
}

// True when the folder's images, with name's replaced by len bytes, stay
// within firmware_quota_mib. Only regular files count: nothing else in the
// folder can be read as an image.
static bool WithinQuota(const std::string &dir, const std::string &name, size_t len)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder(dir, &entries))
        return false;
    unsigned long long total = len;
    for (const FolderEntry &e : entries)
        if (e.name != name)
            total += e.size;
    return total <= ((unsigned long long)HostSettingsInForce().firmwareQuotaMib << 20);
}

// The runtime's own PUT handling, kept for every path that is not an upload.
static int (*s_defaultPut)(struct soap *);

int HttpPutHandler(struct soap *soap)
{
    std::string name;
    const std::string *dir = FolderOf(PathOf(soap->path), &name);
    if (!dir)
        return s_defaultPut ? s_defaultPut(soap) : 405;
    if (dir != &HostSettingsInForce().firmwareDir)
        return SendError(soap, 405, "device lists are saved with SaveFile");
    if (!UploadNameValid(name))
        return SendError(soap, 400, "a name of letters, digits, '.', '_' and '-', not starting with '.'");
    // Refused before a byte of the body is taken, when the size is declared.
    if (soap->length > HostSettingsInForce().maxFirmwareBytes)
        return SendError(soap, 413, "larger than max_firmware_bytes");
    size_t len = 0;
    const char *body = soap_http_get_body(soap, &len);
    if (!body)
        return SendError(soap, 400, "the body could not be read");
    if (len > HostSettingsInForce().maxFirmwareBytes)
        return SendError(soap, 413, "larger than max_firmware_bytes");
    if (!WithinQuota(*dir, name, len))
        return SendError(soap, 507, "the firmware folder is full (firmware_quota_mib)");
    FolderError why;
    if (!WriteFolderFile(*dir, name, std::string_view(body, len), &why))
        return SendError(soap, why == FOLDER_NOT_REGULAR ? 409 : 500, "the image could not be written");
    Log(LOG_INFO, "files: firmware %s uploaded, %zu bytes", LogSafeText(name).c_str(), len);
    return SendJson(soap, 201, {{"name", name}, {"size", len}});
}

void InstallFileUpload(struct soap *soap)
{
    if (soap->fput != HttpPutHandler) {
        s_defaultPut = soap->fput;
        soap->fput = HttpPutHandler;
    }
}
