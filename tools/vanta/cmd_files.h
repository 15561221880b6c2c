// Subcommands save, load, templates and interval.
#pragma once
#include "args.h"

extern const Command CMD_SAVE, CMD_LOAD, CMD_TEMPLATES, CMD_INTERVAL;
