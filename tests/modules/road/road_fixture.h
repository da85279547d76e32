#pragma once
// The server core under a test host for the whole road: an HTTP client -> the core -> its module
// server -> a remote module -> the answer. The core has one HTTP binding on 127.0.0.1 (the virtual
// host localhost and any others named, all on one DocumentRoot) and one MODULE binding with one
// module whose login is "<user> = secret".
#include "common/child.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the core of a road test serves.
struct RoadSite {
    std::string module;             // the MODULE binding's one ModuleName
    std::string user;               // the user name of its login; the password is "secret"
    std::string mime_types;         // the lines of the [MimeTypes] section
    std::vector<std::string> hosts; // virtual hosts beside localhost, on the same DocumentRoot
};

inline std::string road_core_config(uint16_t http, uint16_t modules, const std::string& www,
                                    const RoadSite& site)
{
    std::vector<std::string> names{"localhost"};
    names.insert(names.end(), site.hosts.begin(), site.hosts.end());
    std::string hosts;
    for (const std::string& name : names)
        hosts += "      [VirtualHost]\n"
                 "        VirtualHostName = " + name + "\n"
                 "        DocumentRoot = " + www + "\n";
    return "[BaseServer]\n"
           "  MaxThreads = 4\n"
           "  StatusUpdate = 3600\n"
           "  ServerName = Zarnevo\n"
           "  [Bindings]\n"
           "    [Bind]\n"
           "      Name = Web\n"
           "      IP = 127.0.0.1\n"
           "      Port = " + std::to_string(http) + "\n"
           "      DefaultVirtualHost = localhost\n" +
           hosts +
           "    [Bind]\n"
           "      Name = Modules\n"
           "      IP = 127.0.0.1\n"
           "      Port = " + std::to_string(modules) + "\n"
           "      Protocol = MODULE\n"
           "      [Module]\n"
           "        ModuleName = " + site.module + "\n"
           "        [Login]\n"
           "          " + site.user + " = secret\n"
           "[Globals]\n"
           "  [MimeTypes]\n" +
           site.mime_types;
}

// Ends a program under a host that still runs with two keys (waiting at most 30 s), and closes
// the host.
inline void road_stop_host(CoreHost* h)
{
    if (corehost_running(h)) {
        corehost_key(h);
        corehost_key(h);
        corehost_wait_end(h, 30000);
    }
    corehost_close(h);
}

// Ends a child that still runs with the two signals (each one counts as a key), waiting at
// most 30 s.
inline void road_stop_child(Child* c, int first, int second)
{
    if (!c->ended) {
        child_signal(*c, first);
        child_signal(*c, second);
        child_wait(c, 30000);
    }
}

// Starts a console module program (`argv`, in `folder`, its output into the file `output`) and
// waits until it has logged in to the module server. False when it did not within 20 s.
inline bool road_start_program(Child* c, const std::vector<std::string>& argv,
                               const std::string& folder, const std::string& output)
{
    return child_start(c, argv, child_environment({}), folder, output) &&
           wait_until(
               [&] {
                   return tempdir_read_file(output).find("Remote Module Controller started") !=
                          std::string::npos;
               },
               20000);
}

// The core on two free ports, serving `www` (the folder www in the core's own folder).
struct RoadFixture : ::testing::Test {
    CoreHost core;
    uint16_t http = 0, modules = 0;
    std::string www;
    RoadSite site;

    // Picks the ports and the folder for `served`; call before writing into www.
    void road_prepare(const RoadSite& served)
    {
        site = served;
        http = corehost_free_port();
        modules = corehost_free_port();
        www = corehost_path(&core, "www");
    }
    // Writes the configuration into the host's folder and starts the core there; true once both
    // ports are open.
    bool start_core(CoreHost* h)
    {
        std::string error;
        if (!corehost_write_config(h, road_core_config(http, modules, www, site)))
            return false;
        bool ok = corehost_start(h, std::string(ZARNEVO_BIN_DIR) + "/Zarnevo.so", &error);
        EXPECT_TRUE(ok) << error;
        return ok && corehost_wait_port(http, true, 20000) &&
               corehost_wait_port(modules, true, 20000);
    }
    // Subclasses end their module first, then call this.
    void TearDown() override { road_stop_host(&core); }
};
