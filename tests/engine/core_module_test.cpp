// ctest-labels: concurrency
// The server core with a MODULE binding, end to end: the module server starts beside the HTTP
// binding, remote modules written in the test log in over loopback, and the core stops cleanly
// with modules connected.
#include "core_fixture.h"

#include "common/module_peer.h"
#include "common/wait.h"

using namespace coretest;

namespace {

// A host with the sample site, one HTTP binding and one MODULE binding listing "TestMod".
struct ModuleCore {
    CoreHost h;
    uint16_t web = corehost_free_port();
    uint16_t modules = corehost_free_port();

    void write(const std::string& base = {})
    {
        write_site(h);
        std::string binds =
            bind_section("Web", web, vhost_section("main.test", h.folder + "/site"),
                         "      DefaultVirtualHost = main.test\n") +
            "    [Bind]\n"
            "      Name = Modules\n"
            "      IP = 127.0.0.1\n"
            "      Port = " + std::to_string(modules) + "\n"
            "      Protocol = MODULE\n"
            "      [Module]\n"
            "        ModuleName = TestMod\n"
            "        [Login]\n"
            "          tester = letmein\n";
        ASSERT_TRUE(corehost_write_config(&h, config(h, binds, base)));
    }
};

TEST(CoreModule, ModuleBindingRunsTheModuleServer)
{
    ModuleCore m;
    ASSERT_NO_FATAL_FAILURE(m.write());
    ASSERT_TRUE(start(m.h, 2));
    std::string out = corehost_output(&m.h);
    EXPECT_TRUE(in_order(out, {"Starting module server Modules.\n",
                               "Module server Modules fully initialized.  Ready to rumble!\n",
                               "Module server Modules is waiting for configuration to arrive.\n",
                               "Module server Modules received configuration.\n"}));
    // Modules log in; a wrong password is refused.
    ModulePeer a, b, wrong;
    ASSERT_TRUE(a.login(m.modules, "TestMod", "tester", "letmein")) << a.error;
    ASSERT_TRUE(b.login(m.modules, "testmod", "tester", "letmein")) << b.error;
    std::string challenge;
    ASSERT_TRUE(wrong.to_login(m.modules, "TestMod", &challenge)) << wrong.error;
    ASSERT_TRUE(wrong.send("Login", peer_login_answer("tester", "letme", challenge)));
    EXPECT_TRUE(wrong.closed_within(10000));
    // One module holds a long poll, the other has just logged in, when the core stops.
    ASSERT_TRUE(a.send("Transaction", "1\r\n"));
    ASSERT_TRUE(stop(m.h));
    out = corehost_output(&m.h);
    EXPECT_TRUE(in_order(out, {"Module server Modules waiting for HTTP/HTTPS servers to shut down.\n",
                               "Stopping module server Modules.\n",
                               "Module server Modules waiting for exit signal.\n",
                               "Exiting module server Modules.\n",
                               "Configuration Controller shutting down...\n"}));
    EXPECT_TRUE(a.closed_within(10000));
    EXPECT_TRUE(b.closed_within(10000));
    // The password is printed nowhere.
    EXPECT_EQ(out.find("letmein"), std::string::npos);
}

} // namespace
