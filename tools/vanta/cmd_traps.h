// Subcommand traps.
#pragma once
#include "args.h"

extern const Command CMD_TRAPS;
