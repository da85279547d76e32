/*
 * Turns standard input bytes, SIGINT and SIGTERM into key codes that a program polls for. The
 * signal handler only counts, and console_key_poll takes from those counts before it looks at
 * standard input. Starting saves the terminal mode and previous handlers and ending puts them
 * back; `started` keeps a second start from overwriting what was saved.
 */
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Written by the signal handlers, taken by console_key_poll.
std::atomic<int> pending_interrupts{0};
std::atomic<int> pending_terminates{0};

bool started = false;
bool input_ended = false;  // end of input seen on a stdin that is not a terminal
bool terminal_saved = false;
termios saved_terminal{};
struct sigaction saved_int{};
struct sigaction saved_term{};

void on_signal(int sig)
{
    if (sig == SIGINT)
        pending_interrupts.fetch_add(1);
    else
        pending_terminates.fetch_add(1);
}

void restore_terminal()
{
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_saved = false;
    }
}

bool take(std::atomic<int>* counter)
{
    int n = counter->load();
    // A failed exchange reloads `n`, so the loop ends once the count is used up and it cannot drop
    // below zero.
    while (n > 0) {
        if (counter->compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

} // namespace

int console_keys_start()
{
    if (started)
        return 1;
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, &saved_int) != 0)
        return 0;
    if (sigaction(SIGTERM, &action, &saved_term) != 0) {
        sigaction(SIGINT, &saved_int, nullptr);
        return 0;
    }
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        termios raw = saved_terminal;
        // ISIG is left alone, so Ctrl-C still raises SIGINT instead of arriving as a byte.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            terminal_saved = true;
            static bool registered = false;
            // Registered once per process, however often keys are started and ended.
            if (!registered)
                registered = std::atexit(restore_terminal) == 0;
        }
    }
    started = true;
    input_ended = false;
    return 1;
}

void console_keys_end()
{
    if (!started)
        return;
    restore_terminal();
    // Brings back whatever handlers were set before the start.
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
    started = false;
}

int console_key_poll()
{
    if (take(&pending_interrupts))
        return 3;
    if (take(&pending_terminates))
        return 15;
    if (input_ended)
        return -1;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return -1;
    unsigned char byte = 0;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1)
        return byte;
    // An ended pipe or file keeps polling as ready, so the flag stops further reads; EAGAIN and
    // EINTR are passing conditions and do not set it.
    if ((n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) && !isatty(STDIN_FILENO))
        input_ended = true;
    return -1;
}
