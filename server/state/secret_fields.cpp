// The secrets of a switch description, by the field table: every UI_TAKEN
// field (the passwords) and the keys the switch reports in clear.
#include "state/secret_fields.h"
#include <cstring>

static const char *const REPORTED_SECRETS[] = {
    "lldpAuthenkey", "wifiKey", "wifiKey5G", "radiusSecret", "radiusSecret5G",
};

bool AgentFieldIsSecret(const AgentField &f)
{
    if (f.ui == UI_TAKEN)
        return true;
    for (const char *n : REPORTED_SECRETS)
        if (!strcmp(n, f.name))
            return true;
    return false;
}

void BlankSecretFields(AgentRecord *rec)
{
    size_t count = 0;
    const AgentField *table = AgentFieldTable(&count);
    for (size_t i = 0; i < count; i++)
        if (AgentFieldIsSecret(table[i]))
            memset(FieldBytes(rec, table[i]), 0, table[i].size);
}
