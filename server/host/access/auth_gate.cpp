// Bounded credential checks: a fixed pool of checking threads, a failure
// budget per address, and a short memory of credentials that passed.
#include "host/access/auth_gate.h"
#include "platform/sync.h"
#include "host/access/auth_budget.h"
#include "host/access/basic_auth.h"
#include "host/access/users.h"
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
    std::string user;
};

struct RememberedCredential {
    unsigned char mac[32];
    std::string user;
    unsigned generation;    // UsersGeneration() when it was checked
    std::chrono::steady_clock::time_point until;
};

static const size_t REMEMBERED_MAX = 16;
static const size_t BUDGET_ADDRESSES_MAX = 4096;

static std::string s_standIn;              // an unknown user's hash; set before the checkers start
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
        // An unknown user costs a check all the same, against a stand-in.
        std::string name = BasicUserName(job->authorization.c_str());
        Account account;
        bool known = FindAccount(name, &account);
        bool matches = CredentialMatches(job->authorization.c_str(), known ? account.name : std::string(),
                                         known ? account.hash : s_standIn) && known;
        {
            std::lock_guard<SyncMutex> g(s_lock);
            job->matches = matches;
            job->user = account.name;
            job->done = true;
            Wipe(&job->authorization);
        }
        s_changed.notify_all();
    }
}

void AuthGateStart(const std::string &hashLike)
{
    s_standIn = StandInHash(hashLike);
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

// Caller holds s_lock. The user of a credential remembered under the
// accounts as they are (generation), or empty.
static std::string Remembered(const unsigned char mac[32], unsigned generation,
                              std::chrono::steady_clock::time_point now)
{
    std::string user;
    for (auto it = s_remembered.begin(); it != s_remembered.end();) {
        if (it->until <= now || it->generation != generation) {
            it = s_remembered.erase(it);
            continue;
        }
        unsigned char diff = 0;
        for (int i = 0; i < 32; i++)
            diff |= (unsigned char)(it->mac[i] ^ mac[i]);
        if (diff == 0)
            user = it->user;
        ++it;
    }
    return user;
}

// Caller holds s_lock.
static void Remember(const unsigned char mac[32], const std::string &user, unsigned generation,
                     std::chrono::steady_clock::time_point now)
{
    if (!Remembered(mac, generation, now).empty())
        return;
    if (s_remembered.size() >= REMEMBERED_MAX)
        s_remembered.erase(s_remembered.begin());
    RememberedCredential r;
    memcpy(r.mac, mac, 32);
    r.user = user;
    r.generation = generation;
    r.until = now + std::chrono::seconds(AUTH_REMEMBER_SEC);
    s_remembered.push_back(r);
}


static int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

AuthResult AuthGateCheck(const std::string &peer, const char *authorization,
                         std::chrono::steady_clock::time_point deadline, std::string *user)
{
    // No credential at all is what a browser sends first: a plain 401 that
    // costs nothing and counts against nobody.
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0)
        return AUTH_WRONG;
    unsigned char mac[32];
    Mac(authorization, mac);
    std::string key = BudgetKey(peer);
    // Read before the check: an account changed meanwhile is checked again next time.
    unsigned generation = UsersGeneration();
    auto job = std::make_shared<CheckJob>();
    {
        std::unique_lock<SyncMutex> g(s_lock);
        // An address over its budget is refused before the memory is asked:
        // a remembered credential accepted from it would tell a right guess
        // from a wrong one without a check, as fast as it can ask.
        if (BudgetSpent(&s_budget, key, NowMs()))
            return AUTH_LIMITED;
        *user = Remembered(mac, generation, std::chrono::steady_clock::now());
        if (!user->empty())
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
        if (job->matches) {
            Remember(mac, job->user, generation, std::chrono::steady_clock::now());
            *user = job->user;
        }
    }
    return job->matches ? AUTH_OK : AUTH_WRONG;
}
