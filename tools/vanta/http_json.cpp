// GET requests of vanta: JSON pages and the event stream, through the same
// gSOAP context as the calls (so TLS and the login apply unchanged).
#include "http_json.h"
#include "soapH.h"
#include "text.h"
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

// The answer to the request just sent: its HTTP status and body. gSOAP
// reads a 400 answer as any other (it may hold a SOAP fault) and keeps the
// body of any other refusal as the fault's detail. False when there was no
// answer (soap->error says why).
static bool ReadAnswer(struct soap *soap, int *status, std::string *body)
{
    int rc = soap_begin_recv(soap);
    if (rc == SOAP_OK) {
        size_t len = 0;
        char *text = soap_http_get_body(soap, &len);
        if (!text || soap_end_recv(soap))
            return false;
        body->assign(text, len);
        *status = soap->status;
        return true;
    }
    if (rc < 300 || rc >= 600)
        return false;
    const char *detail = soap_fault_detail(soap);
    body->assign(detail ? detail : "");
    *status = rc;
    return true;
}

bool HttpAccepted(int status)
{
    return status >= 200 && status <= 299;
}

// The service's words in a refusal's body: a JSON answer's "error", or the
// text of the listener's own short page; "" when neither.
static std::string AnswerReason(const std::string &body)
{
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
        return j["error"].get<std::string>();
    // The listener's own refusals: " <HTML> Forbidden: WHY. </HTML> ".
    std::string text = body;
    for (const char *tag : {"<HTML>", "</HTML>"}) {
        size_t at = text.find(tag);
        if (at != std::string::npos)
            text.erase(at, strlen(tag));
    }
    size_t b = text.find_first_not_of(" \r\n"), e = text.find_last_not_of(" \r\n");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    return text.size() <= 300 && text.find('<') == std::string::npos ? text : "";
}

int SendJson(Service *svc, const std::string &path, const nlohmann::json &body, nlohmann::json *out, int *status)
{
    struct soap *soap = Call(svc);
    std::string url = svc->url + path, text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Stored whole before it is sent, so that the head carries its length.
    soap_set_omode(soap, SOAP_IO_STORE);
    int rc = soap_POST(soap, url.c_str(), nullptr, "application/json");
    if (!rc)
        rc = soap_send_raw(soap, text.data(), text.size()) || soap_end_send(soap);
    soap_clr_omode(soap, SOAP_IO_STORE);
    std::string answer;
    // No answer, or the login refused (soap->error says which).
    if (rc || !ReadAnswer(soap, status, &answer) || *status == 401) {
        int st = ServiceError(svc, ("POST " + path).c_str());
        soap_closesock(soap);
        return st;
    }
    soap_closesock(soap);
    ServiceRelease(svc);
    *out = nlohmann::json::parse(answer.empty() ? std::string("{}") : answer, nullptr, false);
    if (out->is_discarded() || !out->is_object())
        *out = nlohmann::json::object();
    if (!HttpAccepted(*status) && !out->contains("error"))
        (*out)["error"] = AnswerReason(answer);
    return EXIT_OK;
}

int GetJson(Service *svc, const std::string &path, nlohmann::json *out, bool quiet)
{
    struct soap *soap = Call(svc);
    std::string url = svc->url + path, body;
    int status = 0;
    if (soap_GET(soap, url.c_str(), nullptr) || !ReadAnswer(soap, &status, &body))
        return HttpFailure(svc, path, quiet);
    if (!HttpAccepted(status)) {
        // The service's own words, where it gave them.
        std::string why = status == 401 ? "" : AnswerReason(body);
        soap->error = status;
        if (why.empty())
            return HttpFailure(svc, path, quiet);
        if (!quiet)
            fprintf(stderr, "vanta: the service refused GET %s: %s\n", path.c_str(), Printable(why).c_str());
        soap_closesock(soap);
        return status == 403 ? EXIT_SERVICE : EXIT_FAILED;
    }
    soap_closesock(soap);
    *out = nlohmann::json::parse(body, nullptr, false);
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

StreamEnd FollowEvents(Service *svc, std::string *lastEventId,
                       const std::function<bool(const StreamEvent &)> &onEvent)
{
    // A context of its own: onEvent may call the service meanwhile.
    struct soap *soap = soap_copy(Call(svc));
    if (!soap)
        return STREAM_LOST;
    std::string headers = svc->clientHeader;
    if (!lastEventId->empty())
        headers += "\r\nLast-Event-ID: " + *lastEventId;
    soap->http_extra_header = headers.c_str();
    std::string url = svc->url + "/events";
    soap->recv_timeout = STREAM_SILENCE;
    StreamEnd end = STREAM_LOST;
    if (soap_GET(soap, url.c_str(), nullptr) || soap_begin_recv(soap)) {
        if (soap->error == 404)
            end = STREAM_ABSENT;
        else if (!ServiceGone(soap)) {
            ServiceErrorOf(svc, soap, "GET /events");
            end = STREAM_REFUSED;
        }
    } else {
        StreamEvent ev;
        std::string data, line;
        while (end == STREAM_LOST && ReadLine(soap, &line)) {
            if (line.empty()) {
                if (!ev.event.empty() || !data.empty()) {
                    ev.data = nlohmann::json::parse(data.empty() ? "{}" : data, nullptr, false);
                    if (!ev.id.empty())
                        *lastEventId = ev.id;
                    if (!onEvent(ev))
                        end = STREAM_STOPPED;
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
    }
    soap_closesock(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return end;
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

// The storage member of /state, read tolerantly: false when the server
// cannot be asked or sends no such member (an older server), or a malformed one.
struct Storage {
    bool kept;
    std::string state, why, lastError;
};
static bool ReadStorage(Service *svc, Storage *out)
{
    nlohmann::json j;
    if (GetJson(svc, "/state", &j, true) != EXIT_OK || !j.is_object())
        return false;
    auto storage = j.find("storage");
    if (storage == j.end() || !storage->is_object())
        return false;
    auto kept = storage->find("kept");
    if (kept == storage->end() || !kept->is_boolean())
        return false;
    out->kept = kept->get<bool>();
    std::string *texts[] = {&out->state, &out->why, &out->lastError};
    const char *names[] = {"state", "why", "lastError"};
    for (int i = 0; i < 3; i++) {
        auto it = storage->find(names[i]);
        *texts[i] = it != storage->end() && it->is_string() ? it->get<std::string>() : "";
    }
    return true;
}

std::string StateNotKeptWhy(Service *svc)
{
    Storage s;
    return ReadStorage(svc, &s) && !s.kept ? Printable(s.why) : "";
}

void NoteIfNotKept(Service *svc)
{
    Storage s;
    if (!ReadStorage(svc, &s) || s.kept)
        return;
    fprintf(stderr, "vanta: note: the server keeps no state%s%s%s: this change will not survive a restart of the "
                    "server.\n", s.why.empty() ? "" : " (", Printable(s.why).c_str(), s.why.empty() ? "" : ")");
}

std::string NotStoredWords(Service *svc, const std::string &unchanged)
{
    // A read-only state says why in its "why"; a failed commit in
    // "lastError" (SQLite's own words: "database or disk is full").
    Storage s;
    std::string cause = ReadStorage(svc, &s) ? (s.state == "read-only" ? s.why : s.lastError) : "";
    return "the server could not store the change in its state database (" +
           (cause.empty() ? std::string("its state folder is full or read-only") : Printable(cause)) + "); " +
           unchanged;
}
