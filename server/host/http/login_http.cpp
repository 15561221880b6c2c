// Login, logout and who is logged in. The answers are written whole here:
// none of them goes through the SOAP runtime's parser.
#include "host/http/login_http.h"
#include "host/access/sessions.h"
#include "host/listener.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include "soapH.h"
#include <nlohmann/json.hpp>

// Who indexes this array by the login kind, so its order follows the values of the login
// enumeration.
static const char *const LOGIN_NAMES[] = {"none", "basic", "session", "local"};

// The cookie's attributes: never readable by a script, never sent by
// another site's page, only over TLS when the service has it.
static std::string Cookie(struct soap *soap, const std::string &value, bool end)
{
    std::string c = std::string(SESSION_COOKIE) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    // Secure is added only when this connection runs over TLS.
    if (soap->ssl)
        c += "; Secure";
    if (end)
        c += "; Max-Age=0";
    return c;
}

static void Answer(struct soap *soap, int status, const nlohmann::json &body, const std::string &cookie)
{
    std::string text = body.dump();
    // Any status other than 200 gets the reason phrase "Unauthorized"; this file only answers 200
    // or 401.
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (!cookie.empty())
        head += "Set-Cookie: " + cookie + "\r\n";
    head += "\r\n" + text;
    // The whole answer goes out in one fsend; its result is not checked.
    soap->fsend(soap, head.data(), head.size());
}

static nlohmann::json Who(const HeadAccess &a)
{
    // With no login, user and role are JSON null rather than empty strings.
    if (a.login == LOGIN_NONE)
        return {{"user", nullptr}, {"role", nullptr}, {"login", "none"}};
    return {{"user", a.user}, {"role", RoleName(a.role)}, {"login", LOGIN_NAMES[a.login]}};
}

bool ServeLoginPaths(struct soap *soap, const std::string &method, const std::string &path)
{
    const HeadAccess &a = ListenerRequestAccess(soap);
    if (method == "POST" && path == "/login") {
        // Only a request that carried a user name and password opens a session. An existing
        // session or a local login gets 401.
        if (a.login != LOGIN_BASIC) {
            Answer(soap, 401, {{"error", "log in with a user name and password"}}, "");
            return true;
        }
        Session s;
        std::string token = SessionOpen(a.user, a.role, &s);
        nlohmann::json who = Who(a);
        // The answer describes the session the cookie opens, not the Basic login that opened it.
        who["login"] = "session";
        who["csrf"] = s.csrf;
        who["idle"] = SessionIdle();
        Log(LOG_INFO, "%s logged in from %s (%s).", LogSafeText(a.user).c_str(), ListenerRequestPeer(soap).c_str(),
            RoleName(a.role));
        Answer(soap, 200, who, Cookie(soap, token, false));
        return true;
    }
    // Logout always answers 200 and clears the cookie; only a session login has a session to close
    // and a line to log.
    if (method == "POST" && path == "/logout") {
        if (a.login == LOGIN_SESSION) {
            SessionClose(a.session);
            Log(LOG_INFO, "%s logged out from %s.", LogSafeText(a.user).c_str(), ListenerRequestPeer(soap).c_str());
        }
        Answer(soap, 200, {{"user", nullptr}}, Cookie(soap, "", true));
        return true;
    }
    if (method == "GET" && path == "/session") {
        nlohmann::json who = Who(a);
        if (a.login == LOGIN_SESSION) {
            Session s;
            // The token is added only while the session is still found; idle is reported for any
            // session login.
            if (SessionFind(a.session, &s))
                who["csrf"] = s.csrf;
            who["idle"] = SessionIdle();
        }
        Answer(soap, 200, who, "");
        return true;
    }
    return false;
}
