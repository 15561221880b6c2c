// Passwords: from the first line of a file, or asked on the terminal
// without echo. Never from the command line, where ps and the shell
// history would show them.
#pragma once
#include <string>

// From file when it is not empty, else asked with prompt on /dev/tty.
// Returns EXIT_OK, or EXIT_USAGE after a message on stderr.
int ReadSecret(const std::string &file, const std::string &prompt, std::string *secret);

// A new password: from file, or asked twice on the terminal.
int ReadNewSecret(const std::string &file, const std::string &prompt, std::string *secret);
