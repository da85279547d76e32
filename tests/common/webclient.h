#pragma once
// HTTP clients for tests against a running server on 127.0.0.1: curl and OpenSSL's s_client as
// child processes, and a raw TCP client that sends exact bytes and reads answers whole.
#include <cstdint>
#include <string>
#include <vector>

// One HTTP answer taken apart. Header lines may end in LF or CR LF.
struct WebResponse {
    bool complete = false;   // a status line, a header block and (with Content-Length) the body
    int status = 0;          // the status code of the status line
    std::string status_line; // without its line end
    std::string headers;     // the header lines after the status line, as received
    std::string head;        // status line and header lines as received, the empty line included
    std::string body;
};

// What is wrong with the form of a received header block (status line up to and including the
// empty line), or "" when nothing is: every line, the empty one too, ends with CR LF, no line
// holds another CR, and exactly one Date line follows right after the status line.
std::string web_head_fault(const std::string& block);

// Takes one answer from the start of `text`; `used`, when given, receives the bytes it took.
WebResponse web_parse(const std::string& text, size_t* used = nullptr);
// The value of the first header line named `name` (compared without case), without the blanks
// after the colon and the line end; empty when there is none. `present` tells whether it was.
std::string web_header(const WebResponse& r, const std::string& name, bool* present = nullptr);

// curl with `-sS -i --max-time 15` and `args` (a URL among them). `err` receives curl's standard
// error (with -v: its trace). When curl does not end in 20 s it is killed.
struct CurlResult {
    int exit_code = -1;
    WebResponse response; // the first answer of the output
    std::string out;      // the whole output (every answer, with -i)
    std::string err;
};
CurlResult web_curl(const std::vector<std::string>& args);
// http://127.0.0.1:port + path.
std::string web_url(uint16_t port, const std::string& path);

// Sends `request` over TLS with `openssl s_client -quiet` to 127.0.0.1:port (with SNI
// `server_name`) and returns everything the server answered until it closed.
CurlResult web_s_client(uint16_t port, const std::string& request,
                        const std::string& server_name = "localhost");

// A raw TCP client. Connects to 127.0.0.1:port; -1 on failure.
int web_connect(uint16_t port);
// Sends every byte; false on failure.
bool web_send(int fd, const std::string& bytes);
// Reads until one whole answer is in `pending` (bytes already received are used first) and
// takes it out; an incomplete answer when the peer closes or `timeout_ms` passes.
WebResponse web_read(int fd, std::string* pending, uint32_t timeout_ms = 10000);
// Waits until the peer closes the connection (a read gives 0 or an error) and returns true;
// bytes that arrive meanwhile are appended to `pending` when it is given. False on time-out.
bool web_wait_closed(int fd, uint32_t timeout_ms, std::string* pending = nullptr);
