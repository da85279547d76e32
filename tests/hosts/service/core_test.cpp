// ctest-labels: concurrency
// ZarnevoSvc running the real server core as a service: installed and started from its own
// commands with the shipped configuration (ports changed to free ones), from a shell that ends at
// once, it serves the sample site over HTTP and HTTPS from a detached process, and "-stop" shuts
// the server down.
#include "common/child.h"
#include "common/core_install.h"
#include "common/corehost.h"
#include "common/service_state.h"
#include "common/tempdir.h"
#include "common/tls_peer.h"
#include "common/wait.h"
#include "common/webclient.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

TEST(ServiceHostCore, ServesTheSampleSiteUntilStopped)
{
    TempDir registry, dir;
    setenv("ZARNEVO_SCM_ROOT", (registry.path + "/services").c_str(), 1);
    CoreInstall ports;
    ASSERT_NO_FATAL_FAILURE(core_install(dir, "ZarnevoSvc", &ports));
    const uint16_t http = ports.http, https = ports.https;

    ServiceKillGuard guard{"Zarnevo"};
    // Installed and started from a shell that ends at once: the server outlives it.
    ChildResult start = child_run({"/bin/sh", "-c",
                                   dir.file("ZarnevoSvc") + " -install && " +
                                       dir.file("ZarnevoSvc") + " -start"},
                                  {}, 60000);
    ASSERT_EQ(start.out, "The Zarnevo (Zarnevo Web Server) service has been installed.\n"
                         "The Zarnevo (Zarnevo Web Server) service has been started.\n");
    ASSERT_EQ(start.exit_code, 0);
    auto output = [&] { return tempdir_read_file(dir.file("zarnevosvc.txt")); };
    ASSERT_TRUE(wait_until(
        [&] {
            std::string s = output();
            return s.find("Server HTTP_Local received configuration.") != std::string::npos &&
                   s.find("Server HTTPS_Local received configuration.") != std::string::npos;
        },
        20000))
        << output();
    EXPECT_EQ(output().rfind("Starting the Zarnevo Web Server...", 0), 0u);

    CurlResult page = web_curl({web_url(http, "/")});
    EXPECT_EQ(page.response.status, 200) << page.out << page.err;
    EXPECT_NE(page.response.body.find(tempdir_read_file(dir.file("site/index.html"))),
              std::string::npos);
    TlsClient tls;
    ASSERT_TRUE(tls.connect(https)) << tls.error;
    ASSERT_TRUE(tls.write_all("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    std::string secure;
    tls.read_to_end(secure);
    EXPECT_EQ(secure.rfind("HTTP/1.0 200", 0), 0u) << secure;

    ChildResult stop = child_run({dir.file("ZarnevoSvc"), "-stop"});
    EXPECT_EQ(stop.out, "The Zarnevo (Zarnevo Web Server) service has been stopped.\n");
    ASSERT_TRUE(wait_until([] { return service_state("Zarnevo") == SERVICE_STOPPED; }, 30000));
    EXPECT_NE(output().find("Configuration Controller shutting down..."), std::string::npos)
        << output();
    EXPECT_TRUE(corehost_wait_port(http, false, 10000)); // nothing listens any more
    ChildResult remove = child_run({dir.file("ZarnevoSvc"), "-remove"});
    EXPECT_EQ(remove.out, "The Zarnevo (Zarnevo Web Server) service has been removed.\n");
}

} // namespace
