// The accounts: the users file (users_file, `name:role:hash` a line, the
// hash from crypt(3)) and the one administrator of auth_user/auth_hash.
// The file is root's and only read here; a thread rereads it when it
// changes, and the sessions of an account that left it end then. Guarded by
// this file's lock (RANK_USERS); the reload ends sessions after letting go.
#pragma once
#include "host/access/roles.h"
#include <string>
#include <vector>

struct Account {
    std::string name;
    Role role;
    std::string hash;
};

// Parses a users file's text; each bad line is one text in errors ("line 3:
// ...") and is left out.
std::vector<Account> ParseUsersText(const std::string &text, std::vector<std::string> *errors);
// True when name is a valid account name: 1-64 of letters, digits, '.', '_', '-'.
bool AccountNameValid(const std::string &name);

// Reads the file (a missing one holds no account) and adds the auth_user
// account as an administrator; then a thread rereads the file within a
// second of a change. path empty: no file.
void UsersStart(const std::string &path, const std::string &authUser, const std::string &authHash);
// True when any account exists (the listener then asks for a login).
bool UsersAny();
// The account of that name; false when there is none.
bool FindAccount(const std::string &name, Account *account);
// Rises at every reread that changed the accounts.
unsigned UsersGeneration();
// Rereads the file now when it changed (tests and the watcher).
void UsersReloadIfChanged();
