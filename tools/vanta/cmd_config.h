// Subcommands set and password.
#pragma once
#include "args.h"

extern const Command CMD_SET, CMD_PASSWORD;
