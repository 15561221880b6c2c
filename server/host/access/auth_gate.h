// The listener's credential checks, bounded: at most AUTH_CHECKS_AT_ONCE
// password hashes are computed at once (on threads of their own, so that
// their memory stays with those threads), an address that sent
// AUTH_FAILURES_PER_MINUTE wrong credentials gets 429 without a check until
// its minute is over, even for a remembered credential, and a credential that
// passed is remembered for AUTH_REMEMBER_SEC as a keyed hash (never the
// password), so that a busy page does not pay a password hash per request.
#pragma once
#include <chrono>
#include <string>

const int AUTH_CHECKS_AT_ONCE = 2;
const int AUTH_FAILURES_PER_MINUTE = 10;
const int AUTH_REMEMBER_SEC = 60;

enum AuthResult { AUTH_OK, AUTH_WRONG, AUTH_LIMITED, AUTH_NO_TIME };

// Starts the checking threads; the accounts are those of users.h. An
// unknown user is checked against a stand-in hash of hashLike's method.
void AuthGateStart(const std::string &hashLike);
// Checks the Authorization header value of a request from peer against the
// account it names, waiting for a free checker no longer than deadline
// (AUTH_NO_TIME when it passes). On AUTH_OK *user is the account. A
// remembered credential counts only while the accounts are those it was
// checked against.
AuthResult AuthGateCheck(const std::string &peer, const char *authorization,
                         std::chrono::steady_clock::time_point deadline, std::string *user);
