// GET requests of vanta: JSON pages and the event stream, through the same
// gSOAP context as the calls (so TLS and the login apply unchanged).
#include "http_json.h"
#include "soapH.h"
#include <cstdio>
#include <cstring>

// Seconds without a byte on the event stream after which the server counts
// as gone: it writes a keep-alive comment every 15 s.
static const int STREAM_SILENCE = 40;

static int HttpFailure(Service *svc, const std::string &path, bool quiet)
{
    int st = svc->soap->error == 404 ? EXIT_FAILED : EXIT_SERVICE;
    if (!quiet) {
        if (svc->soap->error == 404)
            fprintf(stderr, "vanta: %s: the server has no page %s (an older VantaServer?)\n", svc->url.c_str(),
                    path.c_str());
        else
            st = ServiceError(svc, ("GET " + path).c_str());
    }
    soap_closesock(svc->soap);
    return st;
}

int GetJson(Service *svc, const std::string &path, nlohmann::json *out, bool quiet)
{
    struct soap *soap = Call(svc);
    std::string url = svc->url + path;
    char *body = nullptr;
    size_t len = 0;
    if (soap_GET(soap, url.c_str(), nullptr) || soap_begin_recv(soap) ||
        !(body = soap_http_get_body(soap, &len)) || soap_end_recv(soap))
        return HttpFailure(svc, path, quiet);
    soap_closesock(soap);
    *out = nlohmann::json::parse(std::string(body, len), nullptr, false);
    ServiceRelease(svc);
    if (out->is_discarded()) {
        if (!quiet)
            fprintf(stderr, "vanta: %s%s: the answer is not JSON\n", svc->url.c_str(), path.c_str());
        return EXIT_SERVICE;
    }
    return EXIT_OK;
}

// One line of the stream, without its end; false at the end of the stream.
static bool ReadLine(struct soap *soap, std::string *line)
{
    line->clear();
    for (;;) {
        int c = soap_getchar(soap);
        if (c == EOF || c < 0)
            return false;
        if (c == '\n')
            break;
        if (c != '\r')
            *line += (char)c;
    }
    return true;
}

int FollowEvents(Service *svc, const std::string &after, const std::function<bool(const StreamEvent &)> &onEvent,
                 std::string *lastId, bool quiet)
{
    // A context of its own: onEvent may call the service meanwhile.
    struct soap *soap = soap_copy(Call(svc));
    if (!soap)
        return EXIT_SERVICE;
    std::string path = "/events" + (after.empty() ? std::string() : "?after=" + after);
    std::string url = svc->url + path;
    soap->recv_timeout = STREAM_SILENCE;
    int st = EXIT_SERVICE;
    if (soap_GET(soap, url.c_str(), nullptr) || soap_begin_recv(soap)) {
        if (!quiet)
            fprintf(stderr, "vanta: %s: cannot open the event stream (HTTP/SOAP error %d)\n", svc->url.c_str(),
                    soap->error);
        soap_closesock(soap);
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        return st;
    }
    StreamEvent ev;
    std::string data, line;
    while (ReadLine(soap, &line)) {
        if (line.empty()) {
            if (!ev.event.empty() || !data.empty()) {
                ev.data = nlohmann::json::parse(data.empty() ? "{}" : data, nullptr, false);
                if (!ev.id.empty())
                    *lastId = ev.id;
                if (!onEvent(ev)) {
                    st = EXIT_OK;
                    break;
                }
            }
            ev = StreamEvent();
            data.clear();
        } else if (line[0] == ':') {
            continue;   // a keep-alive comment
        } else {
            size_t colon = line.find(':');
            std::string field = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            if (field == "id")
                ev.id = value;
            else if (field == "event")
                ev.event = value;
            else if (field == "data")
                data += (data.empty() ? "" : "\n") + value;
        }
    }
    soap_closesock(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    if (st != EXIT_OK && !quiet)
        fprintf(stderr, "vanta: %s: the event stream ended\n", svc->url.c_str());
    return st;
}

bool EngineState(Service *svc, std::string *state, std::string *why)
{
    nlohmann::json j;
    if (GetJson(svc, "/state", &j, true) != EXIT_OK || !j.contains("engine"))
        return false;
    *state = j["engine"].value("state", "");
    *why = j["engine"].value("why", "");
    return true;
}

int NothingBecauseEngineStopped(Service *svc)
{
    std::string state, why;
    if (!EngineState(svc, &state, &why) || state == "running")
        return EXIT_OK;
    fprintf(stderr, "vanta: the engine is %s%s%s: nothing to show (start it with: vanta start)\n",
            state.c_str(), why.empty() ? "" : ": ", why.c_str());
    return EXIT_FAILED;
}
