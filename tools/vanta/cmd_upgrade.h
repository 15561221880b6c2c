// Subcommand upgrade.
#pragma once
#include "args.h"

extern const Command CMD_UPGRADE;
