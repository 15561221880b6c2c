// Login sessions, in memory only: a restart logs every page out.
#include "host/access/sessions.h"
#include "platform/sync.h"
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <openssl/rand.h>

using Clock = std::chrono::steady_clock;

// The name SessionTokenOf looks for in a Cookie header.
const char SESSION_COOKIE[] = "vanta_session";

// lastUsed is on the steady clock, so a change of wall time neither expires nor extends a session.
struct LiveSession {
    Session s;
    Clock::time_point lastUsed;
};

// Enough for every page of a team; the oldest goes first beyond it.
static const size_t SESSIONS_MAX = 1024;

static SyncMutex s_lock(RANK_SESSIONS, "sessions s_lock");   // guards everything below
static std::map<std::string, LiveSession> s_sessions;
// The idle limit in seconds: 900 until SetSessionIdle changes it. Both expiry checks read it.
static int s_idleSec = 900;

void SetSessionIdle(int seconds)
{
    std::lock_guard<SyncMutex> g(s_lock);
    s_idleSec = seconds;
}

int SessionIdle()
{
    std::lock_guard<SyncMutex> g(s_lock);
    return s_idleSec;
}

static std::string RandomHex(size_t bytes)
{
    // 32 bytes is the most any caller here asks for; 32 random bytes give 64 hex characters. A
    // failing RAND_bytes gives an empty string, which SessionOpen refuses.
    unsigned char b[32];
    if (RAND_bytes(b, (int)bytes) != 1)
        return "";
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; i++) {
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

bool SameSecret(const std::string &a, const std::string &b)
{
    // diff starts at 1 when the lengths differ. The loop covers the shorter text with no early
    // exit, so "ab" against "abc" is unequal after two compares.
    unsigned char diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// Caller holds s_lock.
static void DropExpired(Clock::time_point now)
{
    for (auto it = s_sessions.begin(); it != s_sessions.end();)
        if (now - it->second.lastUsed >= std::chrono::seconds(s_idleSec))
            it = s_sessions.erase(it);
        else
            ++it;
}

std::string SessionOpen(const std::string &user, Role role, Session *session)
{
    std::string token = RandomHex(32), csrf = RandomHex(32);
    if (token.empty() || csrf.empty())
        return "";
    Clock::time_point now = Clock::now();
    std::lock_guard<SyncMutex> g(s_lock);
    DropExpired(now);
    // Expired sessions go first. Only when 1024 live ones remain is the one with the oldest
    // lastUsed evicted, found by a linear scan.
    if (s_sessions.size() >= SESSIONS_MAX) {
        auto oldest = s_sessions.begin();
        for (auto it = s_sessions.begin(); it != s_sessions.end(); ++it)
            if (it->second.lastUsed < oldest->second.lastUsed)
                oldest = it;
        s_sessions.erase(oldest);
    }
    LiveSession &l = s_sessions[token];
    l.s.user = user;
    l.s.role = role;
    l.s.csrf = csrf;
    l.lastUsed = now;
    *session = l.s;
    return token;
}

bool SessionFind(const std::string &token, Session *session)
{
    if (token.empty())
        return false;
    Clock::time_point now = Clock::now();
    std::lock_guard<SyncMutex> g(s_lock);
    auto it = s_sessions.find(token);
    if (it == s_sessions.end())
        return false;
    // Expiry is also checked here, because DropExpired runs only when a session opens.
    if (now - it->second.lastUsed >= std::chrono::seconds(s_idleSec)) {
        s_sessions.erase(it);
        return false;
    }
    it->second.lastUsed = now;
    *session = it->second.s;
    return true;
}

void SessionClose(const std::string &token)
{
    std::lock_guard<SyncMutex> g(s_lock);
    s_sessions.erase(token);
}

void SessionsKeepAccounts(const std::vector<Account> &accounts)
{
    std::lock_guard<SyncMutex> g(s_lock);
    for (auto it = s_sessions.begin(); it != s_sessions.end();) {
        const Account *a = nullptr;
        for (const Account &x : accounts)
            if (x.name == it->second.s.user)
                a = &x;
        if (!a) {
            it = s_sessions.erase(it);
            continue;
        }
        // The session keeps its token and CSRF token; only its role follows the account.
        it->second.s.role = a->role;
        ++it;
    }
}

std::string SessionTokenOf(const char *cookie)
{
    // "a=1; vanta_session=TOKEN; b=2"
    size_t n = strlen(SESSION_COOKIE);
    for (const char *p = cookie; p && *p;) {
        while (*p == ' ' || *p == ';')
            p++;
        const char *end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // len > n keeps p[n] inside this cookie, and requiring '=' there rejects
        // "vanta_session2=x". "a=1; vanta_session=ab12; b=2" yields "ab12"; a null header yields
        // empty.
        if (len > n && !strncmp(p, SESSION_COOKIE, n) && p[n] == '=')
            return std::string(p + n + 1, len - n - 1);
        p += len;
    }
    return "";
}
