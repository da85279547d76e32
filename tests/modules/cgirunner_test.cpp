// ctest-labels: concurrency
// The CGI runner library program against a scripted module server: real /bin/sh, perl and
// python3 programs, their environment, arguments, input and output, time limits, ends, stops,
// reconnects and failed starts.
#include "runner_fixture.h"

#include "common/child.h"
#include "common/tempdir.h"

#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the runner library inside a host process against a server peer in the test, with real
// interpreters as the programs. A test writes a script, requests it under a type from the
// [MimeTypes] section, and gets back an id under which the peer collects the output. Server_output
// waits for the end of that output, and server_end then lets the runner drop the request. Host
// output, the peer's command list and the pids printed by the scripts show what the runner did;
// the peer's fields are shared with its server side and are read under its lock.
const std::string HEADER = "Content-Type: text/plain\r\n\r\n";

// Splits the format of /proc files, where each entry ends in a NUL. "a\0\0b\0" gives "a", "" and
// "b": an empty entry in the middle is kept, but the last NUL starts no further one. Text after
// the last NUL is kept too.
std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nul = text.find('\0', at);
        if (nul == std::string::npos)
            nul = text.size();
        out.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

// The pid a script printed as the first line after its header.
long printed_pid(ServerPeer* peer, uint32_t id)
{
    std::string line;
    // Waits until the line is complete, since output may arrive in pieces and a pid could
    // otherwise be cut. Only the length of the header is skipped here; its text is not compared.
    // Without a line in time, the result is -1.
    server_wait(peer, [&](ServerPeer& p) {
        const std::string& b = p.outputs[id].bytes;
        size_t nl = b.size() > HEADER.size() ? b.find('\n', HEADER.size()) : std::string::npos;
        if (nl == std::string::npos)
            return false;
        line = b.substr(HEADER.size(), nl - HEADER.size());
        return true;
    });
    return line.empty() ? -1 : std::stol(line);
}

using CgiRunner = RunnerFixture;

} // namespace

TEST_F(CgiRunner, EnvironmentArgumentsAndFolderAreExact)
{
    ASSERT_TRUE(start_logged_in());
    // /proc shows the environment and argument vector exactly as the program was started.
    std::string path = script("env.py", "import os, sys\n"
                                        "out = sys.stdout.buffer\n"
                                        "out.write(b'Content-Type: text/plain\\r\\n\\r\\n')\n"
                                        "out.write(os.getcwd().encode() + b'\\n--\\n')\n"
                                        "out.write(open('/proc/self/cmdline', 'rb').read())\n"
                                        "out.write(b'\\n--\\n')\n"
                                        "out.write(open('/proc/self/environ', 'rb').read())\n");
    // A header's value with a NUL, a Proxy header and names given a second time (as a script name
    // holding '&' could smuggle them in).
    std::string extra = "&HTTP_HOST=localhost&HTTP_X_NUL=ab%00cd&HTTP_PROXY=http%3A%2F%2Fevil"
                        "&DOCUMENT_ROOT=%2Fetc&PATH_TRANSLATED=%2Fetc%2Fpasswd&PATH=%2Fevil"
                        "&QUERY_STRING=late";
    uint32_t id = request("py", path, "", "GET", "a=1&b=x y", extra);
    ServerOutput out = server_output(&peer, id);
    ASSERT_TRUE(out.ended);
    ASSERT_EQ(out.bytes.rfind(HEADER, 0), 0u) << out.bytes;
    std::string rest = out.bytes.substr(HEADER.size());
    size_t first = rest.find("\n--\n");
    // The separator "\n--\n" is 4 bytes long, so the search goes on right behind the first one.
    size_t second = rest.find("\n--\n", first + 4);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(rest.substr(0, first), www);
    // The vector holds just the interpreter and the script, so the query must not show up as
    // arguments.
    EXPECT_EQ(split_nul(rest.substr(first + 4, second - first - 4)),
              (std::vector<std::string>{"/usr/bin/python3", path}));
    // The order counts as well as the content. For a name given twice the first value stays, so
    // DOCUMENT_ROOT is still the site's folder and the query is not "late". PATH comes from the
    // environment of the test, not from the request. The value with a NUL ends before it,
    // "ab%00cd" becoming "ab", and the Proxy header is missing.
    std::vector<std::string> expected = {
        std::string("PATH=") + getenv("PATH"),
        "DOCUMENT_ROOT=" + www,
        "PATH_INFO=",
        "PATH_TRANSLATED=" + path,
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_HOST=127.0.0.1",
        "CONTENT_TYPE=",
        "CONTENT_LENGTH=0",
        "QUERY_STRING=a=1&b=x y",
        "SCRIPT_NAME=/cgi/x",
        "SCRIPT_PATH=",
        "REQUEST_METHOD=GET",
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "SERVER_PORT=80",
        "SERVER_URL=http://localhost/",
        "SERVER_NAME=localhost",
        "SERVER_VERSION=",
        "SERVER_SOFTWARE=Zarnevo",
        "HTTP_HOST=localhost",
        "HTTP_X_NUL=ab",
    };
    EXPECT_EQ(split_nul(rest.substr(second + 4)), expected);
}

// The script reads in a loop until it has CONTENT_LENGTH bytes, so a length that is too small
// would cut the body it prints. In the last case "a b\r\n" is 5 bytes, but with %20, %0D and %0A
// in place of three of them it arrives as 2 + 9 = 11.
TEST_F(CgiRunner, GetAndPostReachThePerlProgram)
{
    ASSERT_TRUE(start_logged_in());
    std::string path = script("form.pl",
                              "binmode STDIN; binmode STDOUT;\n"
                              "my $n = $ENV{CONTENT_LENGTH} || 0; my $body = '';\n"
                              "while (length($body) < $n) {\n"
                              "  my $r = read(STDIN, $body, $n - length($body), length($body));\n"
                              "  last unless $r;\n"
                              "}\n"
                              "print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
                              "print \"method=$ENV{REQUEST_METHOD}\\nlength=$n\\n\";\n"
                              "print \"query=$ENV{QUERY_STRING}\\nbody=$body\\n\";\n");
    struct Case {
        std::string method, query, body, expected;
    } cases[] = {
        {"GET", "a=1&b=2", "", "method=GET\nlength=0\nquery=a=1&b=2\nbody=\n"},
        // A form body arrives unchanged; any other byte arrives escaped, and the length counts
        // the escaped form.
        {"POST", "", "name=J%C3%B6rg&x=a+b",
         "method=POST\nlength=20\nquery=\nbody=name=J%C3%B6rg&x=a+b\n"},
        {"POST", "q", "a b\r\n", "method=POST\nlength=11\nquery=q\nbody=a%20b%0D%0A\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        // One runner serves all the cases in turn, so nothing of an earlier body or query may show
        // in a later answer.
        uint32_t id = request("pl", path, c.body, c.method, c.query);
        ServerOutput out = server_output(&peer, id);
        EXPECT_TRUE(out.ended);
        EXPECT_EQ(out.bytes, HEADER + c.expected);
    }
}

TEST_F(CgiRunner, LargeOutputArrivesCompleteAndInOrder)
{
    ASSERT_TRUE(start_logged_in());
    std::string path = script("big.py", "import sys\n"
                                        "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
                                        "for i in range(30000):\n"
                                        "    sys.stdout.write('%09d\\n' % i)\n");
    // Every line carries its own number, so a piece that is lost, doubled or out of order changes
    // the comparison. The lines are 10 bytes each, 300000 in all.
    std::string expected = HEADER;
    char line[16];
    for (int i = 0; i < 30000; ++i) {
        std::snprintf(line, sizeof line, "%09d\n", i);
        expected += line;
    }
    uint32_t id = request("py", path);
    ServerOutput out = server_output(&peer, id, 60000);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.bytes.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both long strings.
    EXPECT_TRUE(out.bytes == expected);
    // The output has to come in more than one piece, or the order of pieces would not be tested;
    // nothing may follow the end mark.
    EXPECT_GT(out.pieces, 1u);
    EXPECT_EQ(out.after_end, 0u);
}

TEST_F(CgiRunner, OutputTakenWhileTheServerDoesNotReadIsKept)
{
    ASSERT_TRUE(start_logged_in());
    // The server stops reading while a program writes far more than the socket buffers hold:
    // output taken from the pipe in passes whose command cannot be sent must wait, not vanish.
    std::string path = script("flood.py", "import sys\n"
                                          "out = sys.stdout\n"
                                          "out.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
                                          "for i in range(800000):\n"
                                          "    out.write('%09d\\n' % i)\n");
    uint32_t id = request("py", path);
    // The pause begins only after the first piece, when the program is known to be running and
    // writing.
    ASSERT_TRUE(server_wait(&peer, [&](ServerPeer& p) { return p.outputs[id].pieces > 0; }));
    {
        std::lock_guard<std::mutex> guard(peer.lock);
        peer.paused = true;
    }
    // Gives the program time to fill the buffers between it and the paused server.
    clock_sleep_ms(1500);
    {
        std::lock_guard<std::mutex> guard(peer.lock);
        peer.paused = false;
    }
    // Wakes the server side, which may be waiting for paused to change.
    peer.changed.notify_all();
    ServerOutput out = server_output(&peer, id, 120000);
    ASSERT_TRUE(out.ended);
    // The exact size, 8000000 bytes after the header, shows that nothing is lost or doubled. It is
    // asserted first, because the samples below compute their offsets from it.
    ASSERT_EQ(out.bytes.size(), HEADER.size() + size_t(800000) * 10);
    char line[16];
    bool in_order = true;
    // Every 997th line is compared, 803 of them. Line i has to start i * 10 bytes after the
    // header, so a shifted or swapped stretch that covers a sample shows up.
    for (int i = 0; i < 800000 && in_order; i += 997) {
        std::snprintf(line, sizeof line, "%09d\n", i);
        in_order = out.bytes.compare(HEADER.size() + size_t(i) * 10, 10, line) == 0;
    }
    EXPECT_TRUE(in_order);
}

TEST_F(CgiRunner, LargeBodyToAProgramThatNeverReadsAndToOneThatEchoes)
{
    ASSERT_TRUE(start_logged_in());
    // One MiB is more than a pipe normally holds, so a runner that waited for the whole body to be
    // written would hang on the script that does not read.
    std::string body = letters(1 << 20);
    std::string ignore = script("ignore.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                             "echo ignored\n");
    std::string echo = script("echo.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                         "exec cat\n");
    // Both at once: the one that never reads must not hold up the other.
    uint32_t a = request("sh", ignore, body, "POST");
    // Requested after the script that ignores its input, while that body may still be waiting to
    // be written.
    uint32_t b = request("sh", echo, body, "POST");
    ServerOutput ignored = server_output(&peer, a, 60000);
    ServerOutput echoed = server_output(&peer, b, 60000);
    EXPECT_TRUE(ignored.ended);
    EXPECT_EQ(ignored.bytes, HEADER + "ignored\n");
    EXPECT_TRUE(echoed.ended);
    EXPECT_EQ(echoed.bytes.size(), HEADER.size() + body.size());
    // The letters come back unchanged, so they need no escaping on their way in.
    EXPECT_TRUE(echoed.bytes == HEADER + body);
}

TEST_F(CgiRunner, TimeoutKillsTheProgramAndReapsIt)
{
    ASSERT_TRUE(start_logged_in("  CGITimeout = 1\n"));
    // With exec, sleep takes over the shell's process, so the printed pid is that of the process
    // which holds the output open.
    std::string path = script("slow.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                         "echo $$\n"
                                         "exec sleep 60\n");
    uint32_t id = request("sh", path);
    long pid = printed_pid(&peer, id);
    ASSERT_GT(pid, 0);
    ServerOutput out = server_output(&peer, id);
    EXPECT_TRUE(out.ended);
    // What the program wrote before its limit is still delivered.
    EXPECT_EQ(out.bytes, HEADER + std::to_string(pid) + "\n");
    EXPECT_TRUE(pid_gone(pid, 20000));
}

TEST_F(CgiRunner, EndTransactionEndsAProgramFiveSecondsLater)
{
    ASSERT_TRUE(start_logged_in("  CGITimeout = INF\n"));
    // The program closes its output (so its end is reported) and goes on running.
    std::string path = script("linger.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                           "echo $$\n"
                                           "exec sleep 60 >&-\n");
    uint32_t id = request("sh", path);
    ServerOutput out = server_output(&peer, id);
    ASSERT_TRUE(out.ended);
    long pid = std::stol(out.bytes.substr(HEADER.size()));
    // The request has ended for the server, but the process is still there. With no time limit
    // set, only the end sent below can stop it before its 60 seconds are over.
    EXPECT_FALSE(pid_gone(pid, 0));
    // Taken before the end is sent, so the measured time cannot come out too short.
    uint64_t ended_at = clock_ms();
    server_end(&peer, id);
    // A second end for a record already ending keeps its deadline.
    ASSERT_TRUE(server_wait(&peer, [](ServerPeer& p) { return p.to_end.empty(); }));
    server_end(&peer, id);
    EXPECT_TRUE(pid_gone(pid, 30000));
    // The bound is one second below the five, to leave room for coarse timing; an immediate kill
    // would still fail it.
    EXPECT_GE(clock_ms() - ended_at, 4000u);
}

TEST_F(CgiRunner, StopEndsEveryProgram)
{
    ASSERT_TRUE(start_logged_in());
    std::string path = script("wait.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                         "echo $$\n"
                                         "exec sleep 60\n");
    uint32_t a = request("sh", path);
    uint32_t b = request("sh", path);
    // Both pids are read before the stop, which proves that both programs are running when the
    // keys arrive.
    long pa = printed_pid(&peer, a), pb = printed_pid(&peer, b);
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    // The host's stop: two keys at once.
    corehost_key(&host);
    corehost_key(&host);
    ASSERT_TRUE(corehost_wait_end(&host, 30000));
    EXPECT_TRUE(pid_gone(pa, 20000));
    EXPECT_TRUE(pid_gone(pb, 20000));
    // The host has ended by now, so its output is complete and a short wait is enough.
    EXPECT_TRUE(corehost_wait_output(
        &host, "Remote Module Controller waiting for CGIs to exit (Press any key to force "
               "shutdown)...\n",
        1000));
    std::lock_guard<std::mutex> guard(peer.lock);
    // Even a forced stop takes leave of the server in order: the open transaction is flushed, then
    // Quit is sent as the last command.
    ASSERT_GE(peer.commands.size(), 2u);
    EXPECT_EQ(peer.commands[peer.commands.size() - 2], "FlushTransaction");
    EXPECT_EQ(peer.commands.back(), "Quit");
}

TEST_F(CgiRunner, OneKeyWaitsForRunningProgramsAndOffersNothingMeanwhile)
{
    ASSERT_TRUE(start_logged_in());
    // The script polls for this file, so the test decides when the program ends, and no time limit
    // of its own is involved.
    std::string release = corehost_path(&host, "release");
    std::string path = script("held.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                         "echo $$\n"
                                         "while [ ! -e " + release + " ]; do sleep 0.05; done\n"
                                         "echo done\n");
    uint32_t id = request("sh", path);
    ASSERT_GT(printed_pid(&peer, id), 0);
    corehost_key(&host);
    // Seen only after the key has been handled; offers made before it may still be above zero.
    ASSERT_TRUE(corehost_wait_output(&host, "waiting for CGIs to exit", 20000));
    size_t offers_before = 0;
    {
        std::lock_guard<std::mutex> guard(peer.lock);
        // Remembers how many offers were made so far, so that only the later ones are judged.
        offers_before = peer.offers.size();
    }
    ASSERT_TRUE(corehost_write(&host, "release", "go\n"));
    ServerOutput out = server_output(&peer, id);
    EXPECT_TRUE(out.ended);
    EXPECT_NE(out.bytes.find("done\n"), std::string::npos);
    // Once the program's end has been reported and ended by the server, the runner ends by itself.
    server_end(&peer, id);
    ASSERT_TRUE(corehost_wait_end(&host, 30000));
    std::lock_guard<std::mutex> guard(peer.lock);
    // While the runner waits for its programs it must offer no free places, or the server could
    // hand it new work that would delay the stop.
    for (size_t i = offers_before; i < peer.offers.size(); ++i)
        EXPECT_EQ(peer.offers[i], 0u) << i;
    EXPECT_EQ(peer.commands.back(), "Quit");
}

TEST_F(CgiRunner, OneKeyWhileIdleFlushesAndQuits)
{
    ASSERT_TRUE(start_logged_in());
    corehost_key(&host);
    ASSERT_TRUE(corehost_wait_end(&host, 30000));
    // With no program running there is nothing to wait for, so the waiting message must not
    // appear.
    EXPECT_EQ(corehost_output(&host).find("waiting for CGIs"), std::string::npos);
    std::lock_guard<std::mutex> guard(peer.lock);
    // Six is the four login commands at the front and the two closing ones at the back, so the two
    // ranges checked here cannot overlap.
    ASSERT_GE(peer.commands.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(peer.commands.begin(), peer.commands.begin() + 4),
              (std::vector<std::string>{"Start", "SetServerInfo", "StartLogin", "Login"}));
    EXPECT_EQ(peer.commands[peer.commands.size() - 2], "FlushTransaction");
    EXPECT_EQ(peer.commands.back(), "Quit");
}

// The offer tells the server how many more requests the runner will take. With a buffer of 1 it is
// 1 when idle and 0 while a program runs; with 3 it is 2 and then 1. Without the key it stays at
// 10 in both states.
TEST_F(CgiRunner, OfferFollowsTheBuffer)
{
    struct Case {
        std::string keys;
        uint32_t first, busy;
    } cases[] = {{"", 10, 10}, {"  CGIBuffer = 1\n", 1, 0}, {"  CGIBuffer = 3\n", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each case needs its own server and host, because the buffer size is set in the
        // configuration file the runner is started with.
        ServerPeer p;
        ASSERT_TRUE(server_start(&p));
        CoreHost h;
        // The case's key is placed before [MimeTypes], so that it still belongs to the [CGI]
        // section.
        corehost_write(&h, "cgirunner.cfg",
                       "[CGI]\n  ModuleName = CGI\n  Server = 127.0.0.1\n  ServerPort = " +
                           std::to_string(p.port) + "\n  ServerUsername = user\n"
                           "  ServerPassword = secret\n" + c.keys +
                           "  [MimeTypes]\n    sh = /bin/sh\n");
        std::string error;
        ASSERT_TRUE(corehost_start(&h, runner_library(), &error,
                                   {"-Config=" + corehost_path(&h, "cgirunner.cfg")}));
        ASSERT_TRUE(server_wait(&p, [](ServerPeer& q) { return !q.offers.empty(); }));
        corehost_write(&h, "w.sh", "printf 'X: y\\r\\n\\r\\n'; echo $$; exec sleep 60\n");
        uint32_t id = server_request(&p, "sh",
                                   cgi_variables(h.folder, corehost_path(&h, "w.sh")));
        // The script sleeps after its first output, so exactly one program is active when that
        // output is sent.
        ASSERT_TRUE(server_wait(&p, [&](ServerPeer& q) { return !q.outputs[id].bytes.empty(); }));
        {
            std::lock_guard<std::mutex> guard(p.lock);
            EXPECT_EQ(p.offers.front(), c.first);
            // The command that carries the program's first output was made with one active.
            bool found = false;
            // Entry i of transactions and entry i of offers belong to the same command. The first
            // entry with data behind its first line end is the one that carries output, and the
            // search stops there.
            for (size_t i = 0; i < p.transactions.size() && !found; ++i) {
                const std::string& data = p.transactions[i];
                if (data.size() > data.find("\r\n") + 2) {
                    EXPECT_EQ(p.offers[i], c.busy);
                    found = true;
                }
            }
            EXPECT_TRUE(found);
        }
        // The program still sleeps, so one key would leave the runner waiting for it; the second
        // forces the end.
        corehost_key(&h);
        corehost_key(&h);
        ASSERT_TRUE(corehost_wait_end(&h, 30000));
        corehost_close(&h);
    }
}

TEST_F(CgiRunner, RequestsThatCannotStartEndWithoutOutput)
{
    ASSERT_TRUE(start_logged_in());
    std::string path = script("any.sh", "echo never\n");
    // Two different failures: the first type has no entry in the configuration, the second names
    // an interpreter that does not exist. For the server both look alike, an ended request with no
    // output.
    uint32_t unmapped = request("nosuchtype", path);
    uint32_t broken = request("missing", path);
    // The entries after those are read correctly.
    std::string ok = script("ok.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n");
    uint32_t fine = request("sh", ok);
    for (uint32_t id : {unmapped, broken}) {
        ServerOutput out = server_output(&peer, id);
        EXPECT_TRUE(out.ended) << id;
        EXPECT_EQ(out.bytes, "") << id;
    }
    EXPECT_EQ(server_output(&peer, fine).bytes, HEADER + "ok\n");
    EXPECT_TRUE(corehost_wait_output(
        &host, "Error creating process /nonexistent/interpreter " + path + ".\n", 5000));
    // An ended start stays reported as ended until the server ends it.
    server_end(&peer, unmapped);
    server_end(&peer, broken);
    // Waits until both ends have been handed over, so the runner has to keep talking to the server
    // after failed starts.
    ASSERT_TRUE(server_wait(&peer, [](ServerPeer& p) { return p.to_end.empty(); }));
}

TEST_F(CgiRunner, RelativeProgramPathsAreTheRunnersOwn)
{
    // The program is looked up beside the runner (the host's folder), not in the request's
    // working folder.
    fs::create_directories(corehost_path(&host, "tools"));
    fs::create_symlink("/bin/sh", corehost_path(&host, "tools/sh"));
    std::string cfg = config();
    // The line is appended to the end of the configuration, where the list of types stands, and so
    // adds the type "rel". It must be there before the host starts, which is why start_logged_in
    // is not used.
    cfg += "    rel = tools/sh\n";
    ASSERT_TRUE(corehost_write(&host, "cgirunner.cfg", cfg));
    std::string error;
    ASSERT_TRUE(corehost_start(&host, runner_library(), &error,
                               {"-Config=" + corehost_path(&host, "cgirunner.cfg")}));
    ASSERT_TRUE(corehost_wait_output(&host, "Remote Module Controller started", 20000));
    std::string path = script("rel.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'; pwd\n");
    uint32_t id = request("rel", path);
    // The script prints the site's folder, while tools/sh exists only under the host's folder, so
    // the program's path and its working folder are shown to be resolved apart.
    EXPECT_EQ(server_output(&peer, id).bytes, HEADER + www + "\n");
}

TEST_F(CgiRunner, ReconnectsAfterTheServerDropsItAndEndsItsPrograms)
{
    ASSERT_TRUE(start_logged_in());
    std::string path = script("wait.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                         "echo $$\n"
                                         "exec sleep 60\n");
    uint32_t id = request("sh", path);
    long pid = printed_pid(&peer, id);
    ASSERT_GT(pid, 0);
    server_drop(&peer);
    ASSERT_TRUE(corehost_wait_output(&host, "Server disconnected.  Attempting to reconnect.\n",
                                     20000));
    // The server can no longer take the output of the old program, so it is ended and not carried
    // over to the new connection.
    EXPECT_TRUE(pid_gone(pid, 20000));
    ASSERT_TRUE(corehost_wait_output(&host, "Reconnect successful!\n", 20000));
    // The peer counts both logins, the first one from the start of the test and the second from
    // the reconnect.
    ASSERT_TRUE(server_wait(&peer, [](ServerPeer& p) { return p.logins == 2; }));
    // Logged in again, it serves again.
    std::string ok = script("ok.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nagain\\n'\n");
    EXPECT_EQ(server_output(&peer, request("sh", ok)).bytes, HEADER + "again\n");
    std::string output = corehost_output(&host);
    size_t first = output.find("Remote Module Controller started");
    // The start message has to appear a second time, so the search begins one character behind the
    // first hit.
    EXPECT_NE(output.find("Remote Module Controller started", first + 1), std::string::npos);
}

TEST_F(CgiRunner, GivesUpWhenTheServerStaysAway)
{
    // A port on which no server listens, so connecting is refused at once and the runner goes on
    // to wait until its limit of one second is over.
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(start("  ServerTimeout = 1\n", port));
    ASSERT_TRUE(corehost_wait_end(&host, 30000));
    std::string output = corehost_output(&host);
    // The number is the Winsock code for a refused connection, 10061 or 0x274D, and is expected in
    // this form whatever number the system itself uses.
    EXPECT_NE(output.find("Connecting to Module Server (127.0.0.1:" + std::to_string(port) +
                          ")...\nError opening connection to remote server:\n"
                          "Error connecting to remote server.  Socket error number:  10061 "
                          "(0x0000274D).\n\nWaiting for server to come online:\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Connection successful!"), std::string::npos);
}

TEST_F(CgiRunner, WaitsForTheServerAtStart)
{
    uint16_t port = corehost_free_port();
    // With a limit of 0 the runner must still be waiting when the server appears, unlike the limit
    // of 1 in the test before.
    ASSERT_TRUE(start("  ServerTimeout = 0\n", port));
    ASSERT_TRUE(corehost_wait_output(&host, "Waiting for server to come online:\n", 20000));
    ServerPeer late;
    // Started on the same port only after the waiting message, so that the first attempt is
    // certain to have failed.
    ASSERT_TRUE(server_start(&late, port));
    ASSERT_TRUE(corehost_wait_output(&host, "Connection successful!\n", 20000));
    ASSERT_TRUE(corehost_wait_output(&host, "Remote Module Controller started", 20000));
}

TEST_F(CgiRunner, ARefusedLoginEndsTheModule)
{
    // Has to be set before the runner starts, as it logs in as soon as it is connected.
    peer.refuse_login = true;
    ASSERT_TRUE(start());
    ASSERT_TRUE(corehost_wait_end(&host, 30000));
    std::string output = corehost_output(&host);
    EXPECT_EQ(output.find("Remote Module Controller started"), std::string::npos);
    EXPECT_NE(output.find("Error:  "), std::string::npos) << output;
    std::lock_guard<std::mutex> guard(peer.lock);
    EXPECT_EQ(peer.logins, 0u);
    // One connection means that a refused login is final: the runner does not treat it as a lost
    // server and try again.
    EXPECT_EQ(peer.connections, 1u);
}

TEST_F(CgiRunner, StartMessagesAndTheMissingSection)
{
    // An empty config stands for no file at all, which ends the module by itself. A file without
    // the section only brings a warning, and the module goes on with an empty server name and port
    // 0.
    struct Case {
        std::string config;
        std::string expected;
    } cases[] = {
        {"", "Initializing Remote Module Controller...\n"
             "Error loading configuration file.  Remote module exiting.\n"},
        {"[Other]\n  A = 1\n", "Initializing Remote Module Controller...\n"
                               "Warning!  Vital configuration file section 'CGI' not found!\n"
                               "Connecting to Module Server (:0)...\n"},
    };
    for (const Case& c : cases) {
        CoreHost h;
        if (!c.config.empty())
            corehost_write(&h, "cgirunner.cfg", c.config);
        std::string error;
        ASSERT_TRUE(corehost_start(&h, runner_library(), &error,
                                   {"-Config=" + corehost_path(&h, "cgirunner.cfg")}));
        ASSERT_TRUE(corehost_wait_output(&h, c.expected, 20000)) << corehost_output(&h);
        // The second case would keep trying to connect, so a key is needed to end it.
        corehost_key(&h);
        ASSERT_TRUE(corehost_wait_end(&h, 30000));
        corehost_close(&h);
    }
}

TEST_F(CgiRunner, DumpConfigAndUsage)
{
    ASSERT_TRUE(corehost_write(&host, "cgirunner.cfg", config()));
    std::string error;
    ASSERT_TRUE(corehost_start(&host, runner_library(), &error, {"-?"}));
    // The host ends without a key being sent, so asking for the usage must not start the module.
    ASSERT_TRUE(corehost_wait_end(&host, 20000));
    std::string usage = corehost_output(&host);
    EXPECT_NE(usage.find("Syntax:"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Config"), std::string::npos);
    EXPECT_NE(usage.find("dumpconfig"), std::string::npos);
}

TEST_F(CgiRunner, TheDefaultConfigurationLiesBesideTheHost)
{
    // argv[0] names the host program in the test's folder; cgirunner.cfg there is read. A
    // switched-off "-dumpconfig-" runs the module.
    ASSERT_TRUE(corehost_write(&host, "cgirunner.cfg", config()));
    std::string error;
    ASSERT_TRUE(corehost_start(&host, runner_library(), &error, {"-dumpconfig-"}));
    ASSERT_TRUE(corehost_wait_output(&host, "Remote Module Controller started", 20000));
}

TEST_F(CgiRunner, TheShippedConfigurationRunsTheSampleForm)
{
    // The shipped file as the build made it, pointed at this test's server.
    std::string cfg = tempdir_read_file(std::string(ZARNEVO_BIN_DIR) + "/cgirunner.cfg");
    size_t at = cfg.find("ServerPort = ");
    ASSERT_NE(at, std::string::npos);
    // Replaces the text from the key up to its line end, whatever number the file holds.
    cfg.replace(at, cfg.find('\n', at) - at, "ServerPort = " + std::to_string(peer.port));
    size_t user = cfg.find("ServerUsername = ");
    size_t password = cfg.find("ServerPassword = ");
    ASSERT_NE(user, std::string::npos);
    ASSERT_NE(password, std::string::npos);
    // The key with its " = " is 17 characters long, for the user name and the password alike. The
    // peer takes both values from the file, so the login has to work with what the file contains.
    peer.username = cfg.substr(user + 17, cfg.find('\n', user) - user - 17);
    peer.password = cfg.substr(password + 17, cfg.find('\n', password) - password - 17);
    ASSERT_FALSE(peer.password.empty());
    // Written after the port has been changed and before the start, under the default name that
    // the host looks for.
    ASSERT_TRUE(corehost_write(&host, "cgirunner.cfg", cfg));
    std::string error;
    // No -Config: the default file beside the host.
    ASSERT_TRUE(corehost_start(&host, runner_library(), &error, {"-dumpconfig-"}));
    ASSERT_TRUE(corehost_wait_output(&host, "Remote Module Controller started", 20000));

    std::string site = std::string(ZARNEVO_SOURCE_DIR) + "/dist/site";
    std::string form = site + "/cgi/form.pl";
    // The form decodes the value to "a&b <c>" and then has to escape it for HTML, so both steps
    // show in the expected table cell.
    uint32_t get = server_request(&peer, "pl",
                                cgi_variables(site, form, "GET", "q=a%26b <c>"), "");
    ServerOutput out = server_output(&peer, get);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.bytes.rfind("Content-Type: text/html\r\n\r\n", 0), 0u);
    EXPECT_NE(out.bytes.find("Method: <b>GET</b>"), std::string::npos);
    EXPECT_NE(out.bytes.find("<td>q</td><td>a&amp;b &lt;c&gt;</td>"), std::string::npos)
        << out.bytes;

    // This is form data already, so its 31 bytes need no further escaping and the size given with
    // the request is the length that arrives.
    std::string body = "name=J%C3%B6rg&message=hi+there";
    uint32_t post = server_request(&peer, "pl",
                                 cgi_variables(site, form, "POST", "", body.size()), body);
    out = server_output(&peer, post);
    ASSERT_TRUE(out.ended);
    EXPECT_NE(out.bytes.find("Method: <b>POST</b>"), std::string::npos);
    // %C3%B6 becomes the two UTF-8 bytes of one letter, and the plus in the other field becomes a
    // space.
    EXPECT_NE(out.bytes.find("<td>name</td><td>J\xC3\xB6rg</td>"), std::string::npos) << out.bytes;
    EXPECT_NE(out.bytes.find("<td>message</td><td>hi there</td>"), std::string::npos);
}
