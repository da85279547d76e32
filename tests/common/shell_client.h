#pragma once
// A client of the headless shell's notification-area socket (ZARNEVO_SHELL_SOCKET), for tests
// that drive a tray program.
#include <functional>
#include <string>
#include <vector>

struct ShellReply {
    std::vector<std::string> lines; // the lines before the closing one
    std::string status;             // "OK", "ERR ...", or "" when no whole reply came in time
};

// Connects, sends one command line and reads the reply; gives up after timeout_ms.
ShellReply shell_client_command(const std::string& socket_path, const std::string& command,
                                int timeout_ms = 5000);
// Repeats the command every 20 ms until `done` accepts the reply or timeout_ms has passed, and
// returns the last reply.
ShellReply shell_client_wait(const std::string& socket_path, const std::string& command,
                             const std::function<bool(const ShellReply&)>& done,
                             int timeout_ms = 10000);
