#pragma once
// A remote module for tests on top of the protocol peer (peer/module_peer.h): the helpers a test
// module uses on the requests it is given, and a module that serves requests on its own thread.
#include "peer/module_peer.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The URL decoding a module applies to the variable and body lines ('+' is a blank).
std::string peer_url_decode(const std::string& text);
// The value of `name` in a decoded-once variable line ("" when absent); `present` tells.
std::string peer_variable(const std::string& variables, const std::string& name,
                          bool* present = nullptr);

// What a test module answers to one request.
struct ModuleAnswer {
    enum class End {
        normal,            // every piece, then the end of the output
        vanish_before,     // the connection closes when the request arrives
        vanish_after_first // the first piece goes out, then the connection closes
    };
    std::vector<std::string> pieces; // each reported as its own piece
    End end = End::normal;
};
using ModuleBehaviour = std::function<ModuleAnswer(const PeerEntry& request)>;

// A remote module on its own thread: logged in, it keeps a "Transaction" open with an offer, and
// answers every request it is given with its behaviour (which may block the module a while).
struct TestModule {
    ModulePeer peer;
    ModuleBehaviour behave;
    std::atomic<uint32_t> offer{4};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> served{0}; // requests answered
    std::atomic<bool> ended{false};  // the thread has ended (stopped, vanished or lost)
    TestModule() = default;
    ~TestModule();
    TestModule(const TestModule&) = delete;
    TestModule& operator=(const TestModule&) = delete;
};
// Logs in (in the calling thread) and starts serving. False with peer.error on failure.
bool test_module_start(TestModule* m, uint16_t port, const std::string& module,
                       const std::string& user, const std::string& password,
                       ModuleBehaviour behave);
// Stops the thread (it closes its connection) and waits for it.
void test_module_stop(TestModule* m);
