#pragma once
// The real server core installed in a test's folder the way an administrator installs it: a host
// program and Zarnevo.so from the binaries' folder, the shipped sample site, a fresh EC
// certificate, and the shipped configuration (dist/Zarnevo.cfg.in) beside the host, where the core
// looks for it, with its HTTP, HTTPS and module server ports moved to free ones. Header only: it
// takes the folders from the test program's ZARNEVO_BIN_DIR and ZARNEVO_SOURCE_DIR.
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/tls_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

struct CoreInstall {
    uint16_t http = 0;    // the HTTP binding's port
    uint16_t https = 0;   // the HTTPS binding's port
    uint16_t modules = 0; // the module server's port
};

inline void core_install_replace(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Installs the program `host` of the binaries' folder with the core into `dir` and fills `ports`.
// A failed step fails the test fatally: call it under ASSERT_NO_FATAL_FAILURE.
inline void core_install(const TempDir& dir, const std::string& host, CoreInstall* ports)
{
    namespace fs = std::filesystem;
    const std::string bin = ZARNEVO_BIN_DIR;
    ASSERT_TRUE(fs::exists(bin + "/Zarnevo.so"));
    fs::copy_file(bin + "/" + host, dir.file(host));
    fs::copy_file(bin + "/Zarnevo.so", dir.file("Zarnevo.so"));
    fs::copy(std::string(ZARNEVO_SOURCE_DIR) + "/dist/site", dir.file("site"),
             fs::copy_options::recursive);
    fs::create_directories(dir.file("ssl"));
    ASSERT_TRUE(tls_make_certificate(dir.file("ssl/server.crt"), dir.file("ssl/server.key"),
                                     TlsKeyKind::ec));
    ports->http = corehost_free_port();
    ports->https = corehost_free_port();
    ports->modules = corehost_free_port();
    ASSERT_NE(ports->http, 0);
    ASSERT_NE(ports->https, 0);
    ASSERT_NE(ports->modules, 0);
    std::string cfg = tempdir_read_file(std::string(ZARNEVO_SOURCE_DIR) + "/dist/Zarnevo.cfg.in");
    ASSERT_FALSE(cfg.empty());
    core_install_replace(cfg, "@ZARNEVO_SITE_DIR@", dir.file("site"));
    core_install_replace(cfg, "@ZARNEVO_SSL_DIR@", dir.file("ssl"));
    core_install_replace(cfg, "Port = 8080", "Port = " + std::to_string(ports->http));
    core_install_replace(cfg, "Port = 8443", "Port = " + std::to_string(ports->https));
    core_install_replace(cfg, "Port = 8081", "Port = " + std::to_string(ports->modules));
    core_install_replace(cfg, "@ZARNEVO_MODULE_PASSWORD@", "test-password");
    ASSERT_TRUE(dir.write("Zarnevo.cfg", cfg));
}
