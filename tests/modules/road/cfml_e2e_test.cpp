// ctest-labels: concurrency
// The whole road for CFML pages: curl -> the server core -> its module server -> the cfmlrunner
// console program -> a stand-in interpreter (a /bin/sh script) -> the answer.
#include "modules/runner_fixture.h"

#include "common/child.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "common/webclient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string core_config(uint16_t http, uint16_t modules, const std::string& www)
{
    return "[BaseServer]\n"
           "  MaxThreads = 4\n"
           "  StatusUpdate = 3600\n"
           "  ServerName = Zarnevo\n"
           "  [Bindings]\n"
           "    [Bind]\n"
           "      Name = Web\n"
           "      IP = 127.0.0.1\n"
           "      Port = " + std::to_string(http) + "\n"
           "      DefaultVirtualHost = localhost\n"
           "      [VirtualHost]\n"
           "        VirtualHostName = localhost\n"
           "        DocumentRoot = " + www + "\n"
           "    [Bind]\n"
           "      Name = Modules\n"
           "      IP = 127.0.0.1\n"
           "      Port = " + std::to_string(modules) + "\n"
           "      Protocol = MODULE\n"
           "      [Module]\n"
           "        ModuleName = CFML\n"
           "        [Login]\n"
           "          cfml = secret\n"
           "[Globals]\n"
           "  [MimeTypes]\n"
           "    cfm = text/html,Module,CFML\n";
}

// The stand-in interpreter: what it was given, as a plain-text page.
const std::string INTERPRETER = "#!/bin/sh\n"
                                "printf 'Content-Type: text/plain\\r\\nX-Cfml: yes\\r\\n\\r\\n'\n"
                                "echo \"QS=$QUERY_STRING\"\n"
                                "echo \"PWD=$(pwd)\"\n"
                                "echo \"ARGC=$#\"\n"
                                "echo \"SCRIPT=$SCRIPT_NAME\"\n"
                                "echo \"BODY=$(cat)\"\n";

struct CfmlRoad : ::testing::Test {
    CoreHost core;
    TempDir dir;
    Child runner;
    uint16_t http = 0, modules = 0;
    std::string www;

    void SetUp() override
    {
        http = corehost_free_port();
        modules = corehost_free_port();
        while (modules == http)
            modules = corehost_free_port();
        www = corehost_path(&core, "www");
        ASSERT_TRUE(corehost_write(&core, "www/page.cfm", "<cfoutput>unused</cfoutput>\n"));
        std::string error;
        ASSERT_TRUE(corehost_write_config(&core, core_config(http, modules, www)));
        ASSERT_TRUE(corehost_start(&core, std::string(ZARNEVO_BIN_DIR) + "/Zarnevo.so", &error))
            << error;
        ASSERT_TRUE(corehost_wait_port(http, true, 20000));
        ASSERT_TRUE(corehost_wait_port(modules, true, 20000));
        ASSERT_TRUE(dir.write("cfml.sh", INTERPRETER));
        chmod(dir.file("cfml.sh").c_str(), 0755);
        ASSERT_TRUE(dir.write("cfmlrunner.cfg",
                              "[CFML]\n  ModuleName = CFML\n  Server = 127.0.0.1\n  ServerPort = " +
                                  std::to_string(modules) +
                                  "\n  ServerUsername = cfml\n  ServerPassword = secret\n"
                                  "  CFExec = " + dir.file("cfml.sh") + "\n"));
        ASSERT_TRUE(child_start(&runner,
                                {std::string(ZARNEVO_BIN_DIR) + "/cfmlrunner",
                                 "-Config=" + dir.file("cfmlrunner.cfg")},
                                child_environment({}), dir.path, dir.file("out.txt")));
        ASSERT_TRUE(wait_until(
            [&] { return output().find("Remote Module Controller started") != std::string::npos; },
            20000))
            << output();
    }
    void TearDown() override
    {
        if (!runner.ended) {
            child_signal(runner, SIGTERM);
            child_signal(runner, SIGTERM);
            child_wait(&runner, 30000);
        }
        if (corehost_running(&core)) {
            corehost_key(&core);
            corehost_key(&core);
            corehost_wait_end(&core, 30000);
        }
        corehost_close(&core);
        EXPECT_EQ(output().find("secret"), std::string::npos);
    }
    std::string output() const
    {
        std::ifstream in(dir.file("out.txt"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(CfmlRoad, PagesReachTheInterpreterWithTheTemplateLast)
{
    struct Case {
        std::string path;
        std::string qs;
    } cases[] = {
        {"/page.cfm?a=1", "QS=a=1&template=%2Fpage.cfm\n"},
        {"/page.cfm", "QS=template=%2Fpage.cfm\n"},
        {"/page.cfm?template=/etc/passwd&b=2", "QS=b=2&template=%2Fpage.cfm\n"},
    };
    for (const Case& c : cases) {
        CurlResult r = web_curl({web_url(http, c.path)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.response.status, 200) << r.out;
        EXPECT_EQ(web_header(r.response, "X-Cfml"), "yes");
        EXPECT_EQ(r.response.body, c.qs + "PWD=" + www + "\nARGC=0\nSCRIPT=/page.cfm\nBODY=\n")
            << c.path;
    }
    CurlResult post = web_curl({"--data-binary", "x=a+b", web_url(http, "/page.cfm")});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_NE(post.response.body.find("BODY=x=a+b\n"), std::string::npos) << post.response.body;
}
