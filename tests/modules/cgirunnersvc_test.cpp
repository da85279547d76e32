// ctest-labels: concurrency
// The CGI runner as a service: cgirunnersvc, installed and started from its own commands beside
// cgirunner.so and its configuration, logs in to a module server from a detached process, runs a
// CGI program per request, and "-stop" ends the runner with its "Quit".
#include "server_peer.h"
#include "runner_fixture.h"

#include "common/child.h"
#include "common/service_state.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

} // namespace

TEST(CgiRunnerService, RunsCgiProgramsFromADetachedProcessUntilStopped)
{
    ServerPeer peer;
    ASSERT_TRUE(server_start(&peer));
    TempDir registry, dir;
    setenv("ZARNEVO_SCM_ROOT", (registry.path + "/services").c_str(), 1);
    const std::string bin = ZARNEVO_BIN_DIR;
    fs::copy_file(bin + "/cgirunnersvc", dir.file("cgirunnersvc"));
    fs::copy_file(bin + "/cgirunner.so", dir.file("cgirunner.so"));
    // The runner reads cgirunner.cfg from its program's folder.
    ASSERT_TRUE(dir.write("cgirunner.cfg",
                          "[CGI]\n  ModuleName = CGI\n  Server = 127.0.0.1\n  ServerPort = " +
                              std::to_string(peer.port) +
                              "\n  ServerUsername = user\n  ServerPassword = secret\n"
                              "  [MimeTypes]\n    sh = /bin/sh\n"));
    ASSERT_TRUE(dir.write("hello.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                      "echo \"hello $QUERY_STRING\"\n"));

    ServiceKillGuard guard{"ZarnevoCgiRunner"};
    // Installed and started from a shell that ends at once: the service outlives it.
    ChildResult started = child_run({"/bin/sh", "-c",
                                     dir.file("cgirunnersvc") + " -install && " +
                                         dir.file("cgirunnersvc") + " -start"},
                                    {}, 60000);
    EXPECT_EQ(started.out,
              "The ZarnevoCgiRunner (Zarnevo (CGI Remote Module)) service has been installed.\n"
              "The ZarnevoCgiRunner (Zarnevo (CGI Remote Module)) service has been started.\n");
    ASSERT_EQ(started.exit_code, 0);
    auto output = [&] { return tempdir_read_file(dir.file("cgirunnersvc.txt")); };
    ASSERT_TRUE(wait_until(
        [&] { return output().find("Remote Module Controller started") != std::string::npos; },
        20000))
        << output();
    EXPECT_EQ(service_state("ZarnevoCgiRunner"), SERVICE_RUNNING);

    uint32_t id = server_request(&peer, "sh",
                                 cgi_variables(dir.path, dir.file("hello.sh"), "GET", "x=1"));
    ServerOutput out = server_output(&peer, id);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.bytes, "Content-Type: text/plain\r\n\r\nhello x=1\n");

    ChildResult stop = child_run({dir.file("cgirunnersvc"), "-stop"}, {}, 60000);
    EXPECT_EQ(stop.out,
              "The ZarnevoCgiRunner (Zarnevo (CGI Remote Module)) service has been stopped.\n");
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_TRUE(
        wait_until([] { return service_state("ZarnevoCgiRunner") == SERVICE_STOPPED; }, 30000));
    {
        std::lock_guard<std::mutex> g(peer.lock);
        ASSERT_FALSE(peer.commands.empty());
        EXPECT_EQ(peer.commands.back(), "Quit");
    }
    EXPECT_EQ(output().find("secret"), std::string::npos);
    ChildResult remove = child_run({dir.file("cgirunnersvc"), "-remove"});
    EXPECT_EQ(remove.exit_code, 0) << remove.out;
}
