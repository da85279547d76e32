#include "common/corehost.h"

#include "platform/clock.h"
#include "platform/loader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <mutex>
#include <set>
#include <unistd.h>

// The SQLite ODBC driver reads its settings through libodbcinst, which it loads for the purpose
// and whose ini cache is never freed. That is not ours to fix: the host keeps the library loaded
// (so leak reports can name it) and silences the reports that start in it. psqlODBC keeps a few
// bytes of every connection's settings for good; its reports are silenced too.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libodbcinst.so\nleak:psqlodbca.so\n";
}

namespace {

bool make_folders(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

void drain_once(CoreHost* h)
{
    ExecDLLTable* t = h->host.table;
    ExecDLLStruct* run = h->host.run;
    if (!t || !run)
        return;
    // Held across pops and appends, so two drainers cannot reorder what they take.
    std::lock_guard<std::mutex> guard(h->lock);
    for (const char* channel : {"stdout", "stderr"}) {
        while (ExecDLLCommStruct* r = t->pop(run, channel)) {
            if (r->kind == EXECDLL_KIND_DATA && r->data)
                h->output.append(static_cast<const char*>(r->data), r->length);
            t->destroy_comm(r);
        }
    }
}

void stop_drainer(CoreHost* h)
{
    if (h->drainer.joinable()) {
        h->draining.store(false);
        h->drainer.join();
    }
    drain_once(h);
}

} // namespace

CoreHost::CoreHost()
{
    if (!dir.path.empty()) {
        folder = dir.path;
        config_path = folder + "/Zarnevo.cfg";
        program = folder + "/ZarnevoHost";
    }
}

CoreHost::~CoreHost()
{
    if (host.run && corehost_running(this)) {
        corehost_key(this);
        corehost_key(this);
        corehost_wait_end(this, 90000);
    }
    stop_drainer(this);
    // A program that did not end keeps its library: unloading it would pull code from under it.
    if (!host.run || !corehost_running(this))
        exechost_close(&host);
}

std::string corehost_path(const CoreHost* h, const std::string& relative)
{
    return h->folder + "/" + relative;
}

namespace {

bool write_renamed(CoreHost* h, const std::string& relative, const std::string& content,
                   const timespec* mtime)
{
    std::string path = corehost_path(h, relative);
    if (h->folder.empty() || !make_folders(path))
        return false;
    std::string temporary = path + ".writing";
    FILE* f = fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = fclose(f) == 0 && ok;
    if (ok && mtime) {
        timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ok = utimensat(AT_FDCWD, temporary.c_str(), times, 0) == 0;
    }
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

bool corehost_write(CoreHost* h, const std::string& relative, const std::string& content)
{
    return write_renamed(h, relative, content, nullptr);
}

bool corehost_write_config(CoreHost* h, const std::string& text)
{
    return write_renamed(h, "Zarnevo.cfg", text, nullptr);
}

bool corehost_write_config_dated(CoreHost* h, const std::string& text, int64_t seconds,
                                 int64_t nanoseconds)
{
    timespec mtime{time_t(seconds), long(nanoseconds)};
    return write_renamed(h, "Zarnevo.cfg", text, &mtime);
}

bool corehost_start(CoreHost* h, const std::string& library, std::string* error,
                    const std::vector<std::string>& args)
{
    if (h->folder.empty()) {
        if (error)
            *error = "no temporary folder";
        return false;
    }
    // Kept loaded for the life of the test program (see the leak suppression above).
    static void* odbcinst = loader_open("libodbcinst.so.2");
    (void)odbcinst;
    if (!exechost_load(&h->host, library, error))
        return false;
    std::vector<std::string> words{h->program};
    if (args.empty())
        words.push_back("-Config=" + h->config_path);
    else
        words.insert(words.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    extern char** environ;
    if (!exechost_start(&h->host, argv.data(), environ)) {
        if (error)
            *error = "the library program did not start";
        return false;
    }
    h->draining.store(true);
    h->drainer = std::thread([h] {
        while (h->draining.load()) {
            drain_once(h);
            clock_sleep_ms(100);
        }
    });
    return true;
}

std::string corehost_output(CoreHost* h)
{
    std::lock_guard<std::mutex> guard(h->lock);
    return h->output;
}

bool corehost_wait_output(CoreHost* h, const std::string& text, uint32_t timeout_ms, size_t from,
                          size_t* found)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(h->lock);
            size_t at = from <= h->output.size() ? h->output.find(text, from) : std::string::npos;
            if (at != std::string::npos) {
                if (found)
                    *found = at + text.size();
                return true;
            }
        }
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(10);
    }
}

bool corehost_key(CoreHost* h)
{
    return exechost_push_key(&h->host, 32);
}

bool corehost_running(CoreHost* h)
{
    return h->host.table && h->host.run && h->host.table->retrieve_status(h->host.run) != 0;
}

bool corehost_wait_end(CoreHost* h, uint32_t timeout_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    while (corehost_running(h)) {
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(20);
    }
    // The program's last words arrived after the draining thread's last pass.
    drain_once(h);
    return true;
}

bool corehost_close(CoreHost* h)
{
    if (corehost_running(h))
        return false;
    stop_drainer(h);
    return exechost_close(&h->host);
}

namespace {

// A port the kernel chose for a socket bound with port 0, closed again; 0 when that fails.
uint16_t kernel_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

} // namespace

uint16_t corehost_free_port()
{
    // The kernel may hand a closed port out again at once; the ports given are remembered.
    static std::mutex lock;
    static std::set<uint16_t> given;
    std::lock_guard<std::mutex> hold(lock);
    uint16_t port = 0;
    for (int tries = 0; tries < 100; ++tries) {
        port = kernel_free_port();
        if (port != 0 && given.insert(port).second)
            return port;
    }
    return port;
}

bool corehost_port_open(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return open;
}

bool corehost_wait_port(uint16_t port, bool open, uint32_t timeout_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    while (corehost_port_open(port) != open) {
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(50);
    }
    return true;
}
