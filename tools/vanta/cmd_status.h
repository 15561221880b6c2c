// Subcommand status.
#pragma once
#include "args.h"

extern const Command CMD_STATUS;
