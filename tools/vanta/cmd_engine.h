// Subcommands start, discover and list.
#pragma once
#include "args.h"

extern const Command CMD_START, CMD_DISCOVER, CMD_LIST;
