// Bounded credential checks: a fixed pool of checking threads, a failure
// budget per address, and a short memory of credentials that passed.
#include "host/access/auth_gate.h"
#include "platform/sync.h"
#include "host/access/auth_budget.h"
#include "host/access/basic_auth.h"
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>
#include <thread>
#include <vector>

// One check asked for by a reader; the reader may give up waiting, and the
// checker then skips it.
struct CheckJob {
    std::string authorization;
    bool done = false, abandoned = false, matches = false;
};

struct RememberedCredential {
    unsigned char mac[32];
    std::chrono::steady_clock::time_point until;
};

static const size_t REMEMBERED_MAX = 16;
static const size_t BUDGET_ADDRESSES_MAX = 4096;

static std::string s_user, s_hash;
static unsigned char s_key[32];            // keys the remembered credentials; never leaves the process
static SyncMutex s_lock(RANK_AUTH_GATE, "auth_gate s_lock");                 // guards everything below
static std::condition_variable_any s_changed;
static std::deque<std::shared_ptr<CheckJob>> s_jobs;
static std::vector<RememberedCredential> s_remembered;
static FailureBudget s_budget = {AUTH_FAILURES_PER_MINUTE, 60000, BUDGET_ADDRESSES_MAX, {}};

static void Wipe(std::string *s)
{
    if (!s->empty())
        explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

static void CheckerThread()
{
    for (;;) {
        std::shared_ptr<CheckJob> job;
        {
            std::unique_lock<SyncMutex> g(s_lock);
            s_changed.wait(g, [] { return !s_jobs.empty(); });
            job = s_jobs.front();
            s_jobs.pop_front();
            if (job->abandoned) {
                Wipe(&job->authorization);
                continue;
            }
        }
        bool matches = CredentialMatches(job->authorization.c_str(), s_user, s_hash);
        {
            std::lock_guard<SyncMutex> g(s_lock);
            job->matches = matches;
            job->done = true;
            Wipe(&job->authorization);
        }
        s_changed.notify_all();
    }
}

void AuthGateStart(const std::string &user, const std::string &hash)
{
    s_user = user;
    s_hash = hash;
    if (RAND_bytes(s_key, sizeof s_key) != 1) {
        // No key, no memory: every request is then checked.
        memset(s_key, 0, sizeof s_key);
    }
    for (int i = 0; i < AUTH_CHECKS_AT_ONCE; i++)
        std::thread(CheckerThread).detach();
}

static void Mac(const char *authorization, unsigned char out[32])
{
    unsigned int len = 32;
    HMAC(EVP_sha256(), s_key, sizeof s_key, (const unsigned char *)authorization, strlen(authorization), out, &len);
}

// Caller holds s_lock.
static bool Remembered(const unsigned char mac[32], std::chrono::steady_clock::time_point now)
{
    bool found = false;
    for (auto it = s_remembered.begin(); it != s_remembered.end();) {
        if (it->until <= now) {
            it = s_remembered.erase(it);
            continue;
        }
        unsigned char diff = 0;
        for (int i = 0; i < 32; i++)
            diff |= (unsigned char)(it->mac[i] ^ mac[i]);
        found = found || diff == 0;
        ++it;
    }
    return found;
}

// Caller holds s_lock.
static void Remember(const unsigned char mac[32], std::chrono::steady_clock::time_point now)
{
    if (Remembered(mac, now))
        return;
    if (s_remembered.size() >= REMEMBERED_MAX)
        s_remembered.erase(s_remembered.begin());
    RememberedCredential r;
    memcpy(r.mac, mac, 32);
    r.until = now + std::chrono::seconds(AUTH_REMEMBER_SEC);
    s_remembered.push_back(r);
}

static int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

AuthResult AuthGateCheck(const std::string &peer, const char *authorization,
                         std::chrono::steady_clock::time_point deadline)
{
    // No credential at all is what a browser sends first: a plain 401 that
    // costs nothing and counts against nobody.
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0)
        return AUTH_WRONG;
    unsigned char mac[32];
    Mac(authorization, mac);
    std::string key = BudgetKey(peer);
    auto job = std::make_shared<CheckJob>();
    {
        std::unique_lock<SyncMutex> g(s_lock);
        // An address over its budget is refused before the memory is asked:
        // a remembered credential accepted from it would tell a right guess
        // from a wrong one without a check, as fast as it can ask.
        if (BudgetSpent(&s_budget, key, NowMs()))
            return AUTH_LIMITED;
        if (Remembered(mac, std::chrono::steady_clock::now()))
            return AUTH_OK;
        if (!BudgetTake(&s_budget, key, NowMs()))
            return AUTH_LIMITED;
        job->authorization = authorization;
        s_jobs.push_back(job);
        s_changed.notify_all();
        if (!s_changed.wait_until(g, deadline, [&] { return job->done; })) {
            job->abandoned = true;
            BudgetSettle(&s_budget, key, NowMs(), false);
            return AUTH_NO_TIME;
        }
        BudgetSettle(&s_budget, key, NowMs(), !job->matches);
        if (job->matches)
            Remember(mac, std::chrono::steady_clock::now());
    }
    return job->matches ? AUTH_OK : AUTH_WRONG;
}
