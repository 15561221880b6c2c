// Password input from a file or the terminal.
#include "secret.h"
#include "service.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// First line of the file, without its line end.
static int SecretFromFile(const std::string &file, std::string *secret)
{
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "vanta: cannot read the password file %s: %s\n", file.c_str(), strerror(errno));
        return EXIT_USAGE;
    }
    secret->clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n')
        secret->push_back((char)c);
    fclose(f);
    if (!secret->empty() && secret->back() == '\r')
        secret->pop_back();
    return EXIT_OK;
}

// The terminal's settings while echo is off: a signal that ends the program
// during the prompt must not leave the administrator's terminal silent.
static int s_ttyFd = -1;
static struct termios s_ttySaved;
static const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

static void RestoreAndEnd(int sig)
{
    if (s_ttyFd >= 0)
        tcsetattr(s_ttyFd, TCSAFLUSH, &s_ttySaved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// One line from the terminal with echo off; the echo is restored whatever happens.
static int SecretFromTerminal(const std::string &prompt, std::string *secret)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vanta: no terminal to ask for the password; give a password file\n");
        return EXIT_USAGE;
    }
    struct sigaction quietAction, previous[sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]];
    memset(&quietAction, 0, sizeof quietAction);
    quietAction.sa_handler = RestoreAndEnd;
    bool restore = tcgetattr(fd, &s_ttySaved) == 0;
    if (restore) {
        s_ttyFd = fd;
        for (size_t i = 0; i < sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]; i++)
            sigaction(ENDING_SIGNALS[i], &quietAction, &previous[i]);
        struct termios quiet = s_ttySaved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; the answer is still read.
    }
    secret->clear();
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n')
        secret->push_back(c);
    if (restore) {
        tcsetattr(fd, TCSAFLUSH, &s_ttySaved);
        s_ttyFd = -1;
        for (size_t i = 0; i < sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]; i++)
            sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
    }
    close(fd);
    if (n < 0) {
        fprintf(stderr, "vanta: the password could not be read from the terminal\n");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int ReadSecret(const std::string &file, const std::string &prompt, std::string *secret)
{
    return file.empty() ? SecretFromTerminal(prompt, secret) : SecretFromFile(file, secret);
}

int ReadNewSecret(const std::string &file, const std::string &prompt, std::string *secret)
{
    if (!file.empty())
        return SecretFromFile(file, secret);
    std::string again;
    int st = SecretFromTerminal(prompt, secret);
    if (st == EXIT_OK)
        st = SecretFromTerminal("Again: ", &again);
    if (st == EXIT_OK && again != *secret) {
        fprintf(stderr, "vanta: the two passwords differ; nothing was changed\n");
        st = EXIT_USAGE;
    }
    return st;
}
