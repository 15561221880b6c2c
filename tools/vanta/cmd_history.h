// Subcommand history: what the service's history keeps (GET /history/...).
#pragma once
#include "args.h"

extern const Command CMD_HISTORY;
