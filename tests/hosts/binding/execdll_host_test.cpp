// The host side of the binding: a library program is found in the host's own folder, bound,
// run and released; libraries that are missing or lack the interface give no table.
#include "common/wait.h"
#include "hosts/binding/execdll_host.h"
#include "platform/loader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExecDllHost, BareNameLoadsFromTheProgramFolderAndRunsToItsEnd)
{
    // The test program lives in the folder of the fixture libraries.
    for (std::string name : {std::string("trayprogram.so"),
                             loader_self_folder() + "trayprogram.so"}) {
        ExecDLLTable* table = execdll_host_load(name.c_str());
        ASSERT_NE(table, nullptr) << name;
        const char* argv[] = {"host", "-exit", nullptr};
        ExecDLLStruct* run = table->create_struct(argv, nullptr);
        ASSERT_NE(run, nullptr);
        ASSERT_EQ(table->start_struct(run), 1);
        EXPECT_TRUE(wait_until([&] { return table->retrieve_status(run) == 0; }, 10000));
        std::string out;
        while (ExecDLLCommStruct* r = table->pop(run, "stdout")) {
            if (r->kind == EXECDLL_KIND_DATA)
                out.append(static_cast<const char*>(r->data), r->length);
            table->destroy_comm(r);
        }
        EXPECT_NE(out.find("argv[1]=-exit\nready\nbye\n"), std::string::npos) << out;
        table->destroy_struct(run);
        EXPECT_EQ(execdll_host_unload(table), 1);
    }
}

TEST(ExecDllHost, MissingLibrariesAndForeignLibrariesGiveNoTable)
{
    for (const char* name : {"nothing-here.so", "notaprogram.so", "/nonexistent/Zarnevo.so", ""})
        EXPECT_EQ(execdll_host_load(name), nullptr) << name;
    EXPECT_EQ(execdll_host_load(nullptr), nullptr);
    EXPECT_EQ(execdll_host_unload(nullptr), 0);
}

} // namespace
