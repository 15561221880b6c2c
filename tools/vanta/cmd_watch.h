// Subcommand watch: add, del, status.
#pragma once
#include "args.h"

extern const Command CMD_WATCH;
