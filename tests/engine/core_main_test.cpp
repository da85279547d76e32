// The command line of the server core: "-?" alone prints the usage text, option errors are
// printed as the parser wrote them, and in both cases the program ends without starting a server.
#include "core_fixture.h"

using namespace coretest;

namespace {

std::string run_to_end(CoreHost& h, const std::vector<std::string>& args)
{
    std::string error;
    EXPECT_TRUE(corehost_start(&h, library, &error, args)) << error;
    EXPECT_TRUE(corehost_wait_end(&h, 10000)) << corehost_output(&h);
    EXPECT_TRUE(corehost_close(&h));
    return h.output;
}

TEST(CoreMain, QuestionMarkAlonePrintsTheUsageAndEnds)
{
    CoreHost h;
    std::string out = run_to_end(h, {"-?"});
    EXPECT_EQ(out.rfind("Syntax:  " + h.program, 0), 0u) << out;
    EXPECT_NE(out.find("[-Config=\"myconfig.cfg\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("[-dumpconfig[-]]"), std::string::npos) << out;
    EXPECT_NE(out.find(" Option           Description\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Specifies the configuration file to use."), std::string::npos) << out;
    // Descriptions wrap in their column, so only the start of the long one is looked for.
    EXPECT_NE(out.find("This option dumps an optimized configuration file"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Starting the Zarnevo Web Server"), std::string::npos) << out;
}

TEST(CoreMain, OptionErrorsArePrintedAndTheProgramEnds)
{
    CoreHost h;
    std::string out = run_to_end(h, {"-Config"});
    EXPECT_EQ(out.rfind("Option Error:  The '-Config' option requires a value to be used.\n\n"
                        "Syntax:  ",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("Starting the Zarnevo Web Server"), std::string::npos) << out;
}

} // namespace
