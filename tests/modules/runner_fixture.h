#pragma once
// The CGI runner library program under a test host, logged in to a scripted module server, with
// scripts written into its folder.
#include "server_peer.h"

#include "common/corehost.h"
#include "common/wait.h"
#include "support/url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

inline std::string runner_library()
{
    return std::string(ZARNEVO_BIN_DIR) + "/cgirunner.so";
}

inline std::string encoded(const std::string& text)
{
    char* e = url_encode(text.data(), text.size());
    std::string out = e;
    std::free(e);
    return out;
}

// A variable line written the way the core writes it.
inline std::string cgi_variables(const std::string& root, const std::string& script,
                                 const std::string& method = "GET", const std::string& query = "",
                                 size_t content_length = 0, const std::string& extra = "")
{
    return "DOCUMENT_ROOT=" + encoded(root) + "&PATH_INFO=&PATH_TRANSLATED=" + encoded(script) +
           "&REMOTE_ADDR=127.0.0.1&REMOTE_HOST=127.0.0.1&CONTENT_TYPE=&CONTENT_LENGTH=" +
           std::to_string(content_length) + "&QUERY_STRING=" + encoded(query) +
           "&SCRIPT_NAME=/cgi/x&SCRIPT_PATH=&REQUEST_METHOD=" + method +
           "&GATEWAY_INTERFACE=CGI/1.1&SERVER_PROTOCOL=HTTP/1.1&SERVER_PORT=80"
           "&SERVER_URL=http://localhost/&SERVER_NAME=localhost&SERVER_VERSION="
           "&SERVER_SOFTWARE=Zarnevo" +
           extra;
}

// `n` lowercase letters in a fixed order that does not repeat within a short stretch.
inline std::string letters(size_t n)
{
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Writes an executable script into the host's folder www, whose path is `www`; returns its path.
inline std::string runner_script(CoreHost* host, const std::string& www, const std::string& name,
                                 const std::string& text)
{
    EXPECT_TRUE(corehost_write(host, "www/" + name, text));
    std::string path = www + "/" + name;
    chmod(path.c_str(), 0755);
    return path;
}

// True once no process of that id is left, not even a zombie (kill then fails with ESRCH).
inline bool pid_gone(long pid, uint32_t ms)
{
    return wait_until([&] { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }, ms);
}

struct RunnerFixture : ::testing::Test {
    ServerPeer peer;
    CoreHost host;
    std::string www; // the scripts' folder (a DOCUMENT_ROOT)

    void SetUp() override
    {
        ASSERT_TRUE(server_start(&peer));
        www = corehost_path(&host, "www");
    }
    void TearDown() override
    {
        if (corehost_running(&host)) {
            corehost_key(&host);
            corehost_key(&host);
            corehost_wait_end(&host, 30000);
        }
        corehost_close(&host);
        // The password is never printed.
        EXPECT_EQ(corehost_output(&host).find(peer.password), std::string::npos);
    }

    std::string config(const std::string& cgi_keys = "", uint16_t port = 0) const
    {
        return "[CGI]\n"
               "  ModuleName = CGI\n"
               "  Server = 127.0.0.1\n"
               "  ServerPort = " + std::to_string(port ? port : peer.port) + "\n"
               "  ServerUsername = user\n"
               "  ServerPassword = secret\n" +
               cgi_keys +
               "  [MimeTypes]\n"
               "    sh = /bin/sh\n"
               "    pl = /usr/bin/perl\n"
               "    py = /usr/bin/python3\n"
               "    missing = /nonexistent/interpreter\n";
    }
    // Writes the configuration and starts the runner with it.
    bool start(const std::string& cgi_keys = "", uint16_t port = 0)
    {
        if (!corehost_write(&host, "cgirunner.cfg", config(cgi_keys, port)))
            return false;
        std::string error;
        bool ok = corehost_start(&host, runner_library(), &error,
                                 {"-Config=" + corehost_path(&host, "cgirunner.cfg")});
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Starts the runner and waits for its login.
    bool start_logged_in(const std::string& cgi_keys = "")
    {
        return start(cgi_keys) &&
               corehost_wait_output(&host, "Remote Module Controller started", 20000);
    }
    // Writes an executable script into www.
    std::string script(const std::string& name, const std::string& text)
    {
        return runner_script(&host, www, name, text);
    }
    // Queues a request for the script and returns its id.
    uint32_t request(const std::string& type, const std::string& path, const std::string& body = "",
                     const std::string& method = "GET", const std::string& query = "",
                     const std::string& extra = "")
    {
        return server_request(&peer, type,
                            cgi_variables(www, path, method, query,
                                          server_escape_body(body).size(), extra),
                            body);
    }
};
