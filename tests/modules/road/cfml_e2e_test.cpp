// ctest-labels: concurrency
// The whole road for CFML pages: curl -> the server core -> its module server -> the cfmlrunner
// console program -> a stand-in interpreter (a /bin/sh script) -> the answer.
#include "modules/runner_fixture.h"
#include "road_fixture.h"

#include "common/child.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "common/webclient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Requests for .cfm pages travel through the core and the runner to a shell script that prints
// what it was given, and the answers are compared with that printout. The fixture starts the core
// first, because the runner's configuration needs the modules port and the runner logs in there.
// It stops them in the opposite order, then searches the runner's log for the password.
const RoadSite CFML_SITE = {"CFML", "cfml", "    cfm = text/html,Module,CFML\n", {}};

// The stand-in interpreter: what it was given, as a plain-text page.
const std::string INTERPRETER = "#!/bin/sh\n"
                                "printf 'Content-Type: text/plain\\r\\nX-Cfml: yes\\r\\n\\r\\n'\n"
                                "echo \"QS=$QUERY_STRING\"\n"
                                "echo \"PWD=$(pwd)\"\n"
                                "echo \"ARGC=$#\"\n"
                                "echo \"SCRIPT=$SCRIPT_NAME\"\n"
                                "echo \"BODY=$(cat)\"\n";

struct CfmlRoad : RoadFixture {
    TempDir dir;
    Child runner;

    void SetUp() override
    {
        road_prepare(CFML_SITE);
        // The page has to exist for the request, but its text never shows up in an answer because
        // the script does not read it.
        ASSERT_TRUE(corehost_write(&core, "www/page.cfm", "<cfoutput>unused</cfoutput>\n"));
        ASSERT_TRUE(start_core(&core));
        ASSERT_TRUE(dir.write("cfml.sh", INTERPRETER));
        // CFExec names the script itself rather than a shell, so it needs the execute bit.
        chmod(dir.file("cfml.sh").c_str(), 0755);
        ASSERT_TRUE(dir.write("cfmlrunner.cfg",
                              "[CFML]\n  ModuleName = CFML\n  Server = 127.0.0.1\n  ServerPort = " +
                                  std::to_string(modules) +
                                  "\n  ServerUsername = cfml\n  ServerPassword = secret\n"
                                  "  CFExec = " + dir.file("cfml.sh") + "\n"));
        ASSERT_TRUE(road_start_program(&runner,
                                       {std::string(ZARNEVO_BIN_DIR) + "/cfmlrunner",
                                        "-Config=" + dir.file("cfmlrunner.cfg")},
                                       dir.path, dir.file("out.txt")))
            << output();
    }
    void TearDown() override
    {
        road_stop_child(&runner, SIGTERM, SIGTERM);
        RoadFixture::TearDown();
        // The log is read only after the runner was told to stop, so messages written while
        // stopping are searched as well.
        EXPECT_EQ(output().find("secret"), std::string::npos);
    }
    std::string output() const { return tempdir_read_file(dir.file("out.txt")); }
};

} // namespace

TEST_F(CfmlRoad, PagesReachTheInterpreterWithTheTemplateLast)
{
    // The page's own path is appended as the last parameter with its slash encoded. A template
    // parameter sent by the client is dropped, so "template=/etc/passwd&b=2" arrives as
    // "b=2&template=%2Fpage.cfm".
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
        // The script runs in the page's folder and without arguments. Its $(cat) returns only at
        // end of input, so even a GET must give it a stdin that ends.
        EXPECT_EQ(r.response.body, c.qs + "PWD=" + www + "\nARGC=0\nSCRIPT=/page.cfm\nBODY=\n")
            << c.path;
    }
    // The plus sign must arrive as sent, not decoded to a space.
    CurlResult post = web_curl({"--data-binary", "x=a+b", web_url(http, "/page.cfm")});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_NE(post.response.body.find("BODY=x=a+b\n"), std::string::npos) << post.response.body;
}
