// HTTP Basic authentication against a stored crypt(3) hash.
#pragma once
#include <string>

// True when the Authorization header value is "Basic base64(user:password)"
// for this user and a password whose crypt(3) hash is hash. Compares in
// time that does not depend on where the texts differ.
bool CredentialMatches(const char *authorization, const std::string &user, const std::string &hash);
// True when hash is a crypt(3) hash this system can check ("$6$...", "$y$...").
bool AuthHashUsable(const std::string &hash);
// The user name of a Basic header value, with control characters as '?'
// and cut at 64 bytes (for the refusals' record); empty when it has none.
std::string BasicUserName(const char *authorization);
// A hash in the form of hash (its method) of a password nobody has: an
// unknown user's check costs what a known one's does.
std::string StandInHash(const std::string &like);
