// Ending the process at once, while other threads may still run.
#pragma once

// Flushes standard output and error and ends the process with code, without
// static destructors or exit handlers. A build with AddressSanitizer checks
// for leaks first (its own check at exit would be skipped) and ends with
// code 23 when it found some.
[[noreturn]] void ExitNow(int code);
