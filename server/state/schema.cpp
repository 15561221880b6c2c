// The state database's schema, as the forward steps that build it. Versions
// 1-9 hold the watched list and the server's own state, 10-19 the history.
#include "state/state_db.h"

extern const StateMigration STATE_SCHEMA[];
extern const size_t STATE_SCHEMA_COUNT;

const StateMigration STATE_SCHEMA[] = {
    {1, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
};
const size_t STATE_SCHEMA_COUNT = sizeof STATE_SCHEMA / sizeof STATE_SCHEMA[0];
