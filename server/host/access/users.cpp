// The accounts as last read, and the thread that rereads the users file.
#include "host/access/users.h"
#include "host/access/basic_auth.h"
#include "host/access/sessions.h"
#include "platform/log.h"
#include "platform/sync.h"
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static SyncMutex s_lock(RANK_USERS, "users s_lock");   // guards everything below
static std::string s_path;
static Account s_configured;        // auth_user/auth_hash; name empty when not set
static std::vector<Account> s_accounts;
static unsigned s_generation = 0;
// What the file was when last read: a change to any of these rereads it.
static struct { bool exists; dev_t dev; ino_t ino; off_t size; struct timespec mtime; } s_seen;

bool AccountNameValid(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

std::vector<Account> ParseUsersText(const std::string &text, std::vector<std::string> *errors)
{
    std::vector<Account> out;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        std::string why;
        Account acc;
        if (b == std::string::npos) {
            why = "not name:role:hash";
        } else {
            acc.name = line.substr(0, a);
            acc.hash = line.substr(b + 1);
            if (!AccountNameValid(acc.name))
                why = "a name of 1-64 letters, digits, '.', '_' or '-'";
            else if (!RoleFromName(line.substr(a + 1, b - a - 1), &acc.role))
                why = "the role is viewer, operator or admin";
            else if (!AuthHashUsable(acc.hash))
                why = "not a crypt(3) hash";
            for (const Account &x : out)
                if (why.empty() && x.name == acc.name)
                    why = "the name " + acc.name + " comes twice";
        }
        if (why.empty())
            out.push_back(acc);
        else if (errors)
            errors->push_back("line " + std::to_string(n) + ": " + why);
    }
    return out;
}

// Caller holds s_lock. The file's accounts, then the configured one unless
// the file has an account of its name (the file's then stands).
static std::vector<Account> AllAccounts()
{
    std::vector<Account> all = s_accounts;
    bool named = false;
    for (const Account &a : all)
        named = named || a.name == s_configured.name;
    if (!s_configured.name.empty() && !named)
        all.push_back(s_configured);
    return all;
}

// Reads the file when it is not what was seen last; true when the accounts changed.
static bool Reread()
{
    struct stat st;
    bool exists = !s_path.empty() && stat(s_path.c_str(), &st) == 0;
    std::vector<Account> accounts;
    {
        std::lock_guard<SyncMutex> g(s_lock);
        if (exists == s_seen.exists &&
            (!exists || (st.st_dev == s_seen.dev && st.st_ino == s_seen.ino && st.st_size == s_seen.size &&
                         st.st_mtim.tv_sec == s_seen.mtime.tv_sec && st.st_mtim.tv_nsec == s_seen.mtime.tv_nsec)))
            return false;
        s_seen.exists = exists;
        if (exists) {
            s_seen.dev = st.st_dev;
            s_seen.ino = st.st_ino;
            s_seen.size = st.st_size;
            s_seen.mtime = st.st_mtim;
        }
    }
    if (exists) {
        // Anyone who may write the file may make an administrator: a file
        // others may write, or the service itself (unless it runs as root,
        // which may write anything), is not used.
        // A folder it may write lets it put another file in the file's place.
        std::string folder = s_path.find('/') == std::string::npos ? "." : s_path.substr(0, s_path.rfind('/') + 1);
        bool serviceWrites = geteuid() != 0 && (st.st_uid == geteuid() || access(s_path.c_str(), W_OK) == 0 ||
                                                access(folder.c_str(), W_OK) == 0);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) || serviceWrites) {
            Log(LOG_ERROR, "users file %s may be written by others than root or its owner, or by this service: "
                           "no account of it is used", s_path.c_str());
        } else {
            std::ifstream f(s_path);
            std::stringstream text;
            text << f.rdbuf();
            std::vector<std::string> errors;
            accounts = ParseUsersText(text.str(), &errors);
            for (const std::string &e : errors)
                Log(LOG_WARNING, "users file %s, %s: left out", s_path.c_str(), e.c_str());
        }
    }
    std::vector<Account> all;
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_accounts = accounts;
        s_generation++;
        all = AllAccounts();
    }
    Log(LOG_INFO, "users file %s read: %zu accounts.", s_path.c_str(), accounts.size());
    SessionsKeepAccounts(all);
    return true;
}

void UsersReloadIfChanged() { Reread(); }

static void WatchThread()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Reread();
    }
}

void UsersStart(const std::string &path, const std::string &authUser, const std::string &authHash)
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_path = path;
        s_configured = {authUser, ROLE_ADMIN, authHash};
        s_seen.exists = false;
    }
    if (!path.empty()) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            Reread();
        std::thread(WatchThread).detach();
    }
}

bool UsersAny()
{
    std::lock_guard<SyncMutex> g(s_lock);
    return !s_accounts.empty() || !s_configured.name.empty();
}

bool FindAccount(const std::string &name, Account *account)
{
    std::lock_guard<SyncMutex> g(s_lock);
    for (const Account &a : AllAccounts())
        if (a.name == name) {
            *account = a;
            return true;
        }
    return false;
}

unsigned UsersGeneration()
{
    std::lock_guard<SyncMutex> g(s_lock);
    return s_generation;
}
