// HTTP Basic credentials: decoded, hashed with the stored hash's own method
// and salt, compared whole. The clear password lives only on this stack.
#include "host/access/basic_auth.h"
#include <crypt.h>
#include <algorithm>
#include <cstring>
#include <strings.h>

// Standard base64 with padding; false on any other character.
static bool Base64Decode(const char *in, std::string *out)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned bits = 0;
    int count = 0;
    out->clear();
    for (const char *p = in; *p && *p != '='; p++) {
        const char *at = strchr(ALPHABET, *p);
        if (!at || !*p)
            return false;
        bits = (bits << 6) | (unsigned)(at - ALPHABET);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out->push_back((char)((bits >> count) & 0xFF));
        }
    }
    return true;
}

// Equal texts, in time that depends on their lengths only.
static bool SameText(const std::string &a, const std::string &b)
{
    unsigned char diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The hash of password under setting (method and salt), or "" when crypt
// refuses the setting.
static std::string Hash(const std::string &password, const std::string &setting)
{
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *h = crypt_rn(password.c_str(), setting.c_str(), &data, (int)sizeof data);
    std::string out = h && h[0] != '*' ? h : "";
    explicit_bzero(&data, sizeof data);
    return out;
}

bool AuthHashUsable(const std::string &hash)
{
    return hash.size() > 3 && hash[0] == '$' && Hash("probe", hash).size() == hash.size();
}

bool CredentialMatches(const char *authorization, const std::string &user, const std::string &hash)
{
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0)
        return false;
    const char *token = authorization + 6;
    while (*token == ' ')
        token++;
    std::string pair;
    if (!Base64Decode(token, &pair))
        return false;
    size_t colon = pair.find(':');
    bool ok = false;
    if (colon != std::string::npos) {
        // Both compared every time: the answer's timing does not tell a
        // right user name from a wrong one.
        bool userOk = SameText(pair.substr(0, colon), user);
        std::string password = pair.substr(colon + 1);
        bool passwordOk = SameText(Hash(password, hash), hash);
        explicit_bzero(&password[0], password.size());
        ok = userOk && passwordOk;
    }
    explicit_bzero(&pair[0], pair.size());
    return ok;
}

std::string BasicUserName(const char *authorization)
{
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0)
        return "";
    const char *token = authorization + 6;
    while (*token == ' ')
        token++;
    std::string pair;
    if (!Base64Decode(token, &pair))
        return "";
    std::string name = pair.substr(0, std::min(pair.find(':'), (size_t)64));
    explicit_bzero(&pair[0], pair.size());
    for (char &c : name)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return name;
}

std::string StandInHash(const std::string &like)
{
    // The method and its parameters up to the salt, a fixed salt of the same kind.
    std::string setting = like.size() > 3 && like[0] == '$' ? like.substr(0, like.rfind('$')) : "$6$standinsalt";
    std::string h = Hash("\x01stand-in\x01", setting);
    return h.empty() ? Hash("\x01stand-in\x01", "$6$standinsalt") : h;
}
