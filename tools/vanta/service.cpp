// Connection to the service: plain HTTP on this machine, HTTPS with a
// verified certificate elsewhere, HTTP Basic login when a user is given.
#include "service.h"
#include "secret.h"
#include "platform/loopback.h"
#include "soapH.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

static const char *DEFAULT_URL = "http://127.0.0.1:64567";
// Seconds: a connection that cannot be made, or a service that stops
// answering, ends the command instead of hanging it.
static const int CONNECT_TIMEOUT = 10;
static const int IO_TIMEOUT = 60;

// A given option wins over the environment, even with an empty value. An unset variable gives "",
// which ServiceOpen turns into DEFAULT_URL for the server.
static std::string Setting(const Args &args, const char *option, const char *env)
{
    if (HasOption(args, option))
        return OptionValue(args, option);
    const char *v = getenv(env);
    return v ? v : "";
}

// Host of an http(s) URL; false when the URL has no host.
static bool UrlHost(const std::string &url, size_t schemeLen, std::string *host)
{
    size_t start = schemeLen;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos)
        return false;   // credentials in the URL would end up in shell history
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        *host = authority.substr(1, close - 1);
    } else {
        *host = authority.substr(0, authority.find(':'));
    }
    return !host->empty();
}

// This machine only when the name resolves to loopback addresses alone: a
// name that merely starts like one ("127.0.0.1.example.net") is elsewhere.
static bool IsLoopback(const std::string &host)
{
    return ResolvesToLoopback(host);
}

int ServiceOpen(const Args &args, Service *svc)
{
    svc->url = Setting(args, "server", "VANTA_SERVER");
    if (svc->url.empty())
        svc->url = DEFAULT_URL;
    bool https = svc->url.compare(0, 8, "https://") == 0;
    bool http = svc->url.compare(0, 7, "http://") == 0;
    if ((!http && !https) || !UrlHost(svc->url, https ? 8 : 7, &svc->host)) {
        fprintf(stderr, "vanta: the server URL must be http://HOST[:PORT] or https://HOST[:PORT] "
                        "(without user or password): %s\n", svc->url.c_str());
        return EXIT_USAGE;
    }
    // Decides whether a login may be sent over plain HTTP.
    svc->loopback = IsLoopback(svc->host);

    svc->user = Setting(args, "user", "VANTA_USER");
    std::string passwordFile = Setting(args, "password-file", "VANTA_PASSWORD_FILE");
    if (!svc->user.empty()) {
        // Basic login over plain HTTP would show the password to anyone on the way.
        if (!https && !svc->loopback) {
            fprintf(stderr, "vanta: a login is only sent over https or to this machine; use https://%s\n",
                    svc->url.c_str() + 7);
            return EXIT_USAGE;
        }
        int st = ReadSecret(passwordFile, "Password for " + svc->user + ": ", &svc->password);
        if (st != EXIT_OK)
            return st;
    }

    // The zeroed buffer, with one byte held back, keeps the name NUL-terminated even if
    // gethostname truncates it.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const struct passwd *pw = getpwuid(getuid());
    // For example "vanta root@ops1 pid 4242". It names an unknown user as '?'.
    svc->clientName = std::string("vanta ") + (pw ? pw->pw_name : "?") + "@" + host + " pid " + std::to_string(getpid());
    svc->clientHeader = "X-Vanta-Client: " + svc->clientName;

    svc->soap = soap_new1(SOAP_C_UTFSTRING);
    svc->soap->connect_timeout = CONNECT_TIMEOUT;
    svc->soap->send_timeout = IO_TIMEOUT;
    svc->soap->recv_timeout = IO_TIMEOUT;
    if (https) {
        std::string cacert = Setting(args, "cacert", "VANTA_CACERT");
        bool insecure = HasOption(args, "insecure");
        // --insecure skips certificate verification. Without --cacert, and without --insecure,
        // certificates are looked up in /etc/ssl/certs.
        unsigned short flags = insecure ? SOAP_SSL_NO_AUTHENTICATION : SOAP_SSL_DEFAULT;
        soap_ssl_init();
        if (soap_ssl_client_context(svc->soap, flags, nullptr, nullptr,
                                    cacert.empty() ? nullptr : cacert.c_str(),
                                    cacert.empty() && !insecure ? "/etc/ssl/certs" : nullptr, nullptr)) {
            fprintf(stderr, "vanta: cannot set up TLS%s%s\n", cacert.empty() ? "" : " with ",
                    cacert.c_str());
            soap_print_fault(svc->soap, stderr);
            // Leaves svc->soap null, so the caller's own ServiceClose does nothing.
            ServiceClose(svc);
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

void ServiceClose(Service *svc)
{
    if (!svc->soap)
        return;
    soap_destroy(svc->soap);
    soap_end(svc->soap);
    soap_free(svc->soap);
    svc->soap = nullptr;
}

// The login and header are attached as pointers into svc's strings, so svc must outlive the call.
// Each call needs its own Call.
struct soap *Call(Service *svc)
{
    // gSOAP forgets the login after each call.
    if (!svc->user.empty()) {
        svc->soap->userid = svc->user.c_str();
        svc->soap->passwd = svc->password.c_str();
    }
    svc->soap->http_extra_header = svc->clientHeader.c_str();
    return svc->soap;
}

// Keeps the context for further calls. Anything taken from earlier answers must not be used
// afterwards.
void ServiceRelease(Service *svc)
{
    soap_destroy(svc->soap);
    soap_end(svc->soap);
}

bool Faulted(Service *svc)
{
    int err = svc->soap->error;
    return err == SOAP_FAULT || err == SOAP_CLI_FAULT || err == SOAP_SVR_FAULT;
}

int ServiceError(Service *svc, const char *operation)
{
    return ServiceErrorOf(svc, svc->soap, operation);
}

int ServiceErrorOf(Service *svc, struct soap *soap, const char *operation)
{
    int err = soap->error;
    // An HTTP status from the service arrives as soap->error.
    if (err == 401) {
        fprintf(stderr, "vanta: %s: the service refused the login (HTTP 401)%s\n", svc->url.c_str(),
                svc->user.empty() ? "; give a user with --user or VANTA_USER" : "; check the user and password");
        return EXIT_SERVICE;
    }
    if (err == 403) {
        fprintf(stderr, "vanta: %s: the service refused the request (HTTP 403)\n", svc->url.c_str());
        return EXIT_SERVICE;
    }
    // Failures of transport, and HTTP statuses other than 401 and 403, mean that the service could
    // not be asked properly: EXIT_SERVICE. The fault string is preferred to msgbuf as the detail.
    if (err == SOAP_TCP_ERROR || err == SOAP_EOF || err == SOAP_SSL_ERROR || err == SOAP_HTTP_ERROR ||
        (err >= 100 && err < 600)) {
        const char *detail = soap->msgbuf[0] ? soap->msgbuf : nullptr;
        const char *reason = nullptr;
        if (err == SOAP_TCP_ERROR)
            reason = "cannot connect (is VantaServer running there?)";
        else if (err == SOAP_SSL_ERROR)
            reason = "TLS failed (a certificate that is not trusted? see --cacert)";
        else if (err == SOAP_EOF)
            reason = "the connection closed without an answer";
        else
            reason = "an HTTP error";
        fprintf(stderr, "vanta: %s: %s: %s", svc->url.c_str(), operation, reason);
        const char *s = soap_fault_string(soap);
        if (s && *s)
            fprintf(stderr, " (%s)", s);
        else if (detail)
            fprintf(stderr, " (%s)", detail);
        fprintf(stderr, "\n");
        return EXIT_SERVICE;
    }
    // Any other error, such as a SOAP fault, is a refusal by a service that answered, so it gives
    // EXIT_FAILED.
    const char *text = soap_fault_string(soap);
    fprintf(stderr, "vanta: the service refused %s%s%s\n", operation, text && *text ? ": " : "", text ? text : "");
    return EXIT_FAILED;
}

int CallFailed(Service *svc, const std::string &operation, const std::string &why)
{
    // Without a fault there was no answer to explain, so ServiceError chooses the message and
    // status.
    if (!Faulted(svc))
        return ServiceError(svc, operation.c_str());
    // The fault's own text is only "Error -1": the reason is the caller's.
    return Refusal(operation, why);
}

int Refusal(const std::string &operation, const std::string &why)
{
    fprintf(stderr, "vanta: the service refused %s: %s\n", operation.c_str(), why.c_str());
    return EXIT_FAILED;
}

int RefusedWithCode(const std::string &operation, unsigned int errorcode, const std::string &why)
{
    std::string words = why;
    // A given why always wins. The stock words are used only for errorcode 3 with an empty why.
    // With code 5 and no why the line ends ": (errorcode 5)", with no space before it.
    if (words.empty() && errorcode == ERRORCODE_NOT_STORED)
        words = "the server could not store the change in its state database (its state folder is full or "
                "read-only); nothing changed";
    fprintf(stderr, "vanta: the service refused %s: %s%s(errorcode %u)\n", operation.c_str(), words.c_str(),
            words.empty() ? "" : " ", errorcode);
    return EXIT_FAILED;
}

bool ServiceGone(const struct soap *soap)
{
    int err = soap->error;
    // 502, 503 and 504 (gateway, unavailable, timeout) count as gone and are worth retrying. A TLS
    // error or a 401 or 403 does not.
    return err == SOAP_TCP_ERROR || err == SOAP_EOF || err == 502 || err == 503 || err == 504;
}
