// ctest-labels: concurrency
// ZarnevoSvc running the real server core as a service: installed and started from its own
// commands with the shipped configuration (ports changed to free ones), from a shell that ends at
// once, it serves the sample site over HTTP and HTTPS from a detached process, and "-stop" shuts
// the server down.
#include "common/child.h"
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

TEST(ServiceHostCore, ServesTheSampleSiteUntilStopped)
{
    TempDir registry, dir;
    const std::string bin = ZARNEVO_BIN_DIR;
    ASSERT_TRUE(fs::exists(bin + "/Zarnevo.so"));
    setenv("ZARNEVO_SCM_ROOT", (registry.path + "/services").c_str(), 1);
    fs::copy_file(bin + "/ZarnevoSvc", dir.file("ZarnevoSvc"));
    fs::copy_file(bin + "/Zarnevo.so", dir.file("Zarnevo.so"));
    fs::copy(std::string(ZARNEVO_SOURCE_DIR) + "/dist/site", dir.file("site"),
             fs::copy_options::recursive);
    fs::create_directories(dir.file("ssl"));
    ASSERT_TRUE(tls_make_certificate(dir.file("ssl/server.crt"), dir.file("ssl/server.key"),
                                     TlsKeyKind::ec));
    uint16_t http = corehost_free_port(), https = corehost_free_port();
    ASSERT_NE(http, 0);
    ASSERT_NE(https, 0);
    std::string cfg = read_file(std::string(ZARNEVO_SOURCE_DIR) + "/dist/Zarnevo.cfg.in");
    ASSERT_FALSE(cfg.empty());
    replace_all(cfg, "@ZARNEVO_SITE_DIR@", dir.file("site"));
    replace_all(cfg, "@ZARNEVO_SSL_DIR@", dir.file("ssl"));
    replace_all(cfg, "Port = 8080", "Port = " + std::to_string(http));
    replace_all(cfg, "Port = 8443", "Port = " + std::to_string(https));
    ASSERT_TRUE(dir.write("Zarnevo.cfg", cfg));

    ServiceKillGuard guard{"Zarnevo"};
    // Installed and started from a shell that ends at once: the server outlives it.
    ChildResult start = child_run({"/bin/sh", "-c",
                                   dir.file("ZarnevoSvc") + " -install && " +
                                       dir.file("ZarnevoSvc") + " -start"},
                                  {}, 60000);
    ASSERT_EQ(start.out, "The Zarnevo (Zarnevo Web Server) service has been installed.\n"
                         "The Zarnevo (Zarnevo Web Server) service has been started.\n");
    ASSERT_EQ(start.exit_code, 0);
    auto output = [&] { return read_file(dir.file("zarnevosvc.txt")); };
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
    EXPECT_NE(page.response.body.find(read_file(dir.file("site/index.html"))), std::string::npos);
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
