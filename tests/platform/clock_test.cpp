// ctest-labels: concurrency
#include "platform/clock.h"
#include "platform/loader.h"

#include <gtest/gtest.h>

TEST(Clock, MonotonicAndSleeps)
{
    uint64_t a = clock_ms();
    clock_sleep_ms(20);
    uint64_t b = clock_ms();
    // Only the lower bound is checked, since a sleep may last longer on a busy machine.
    EXPECT_GE(b - a, 20u);
    // Holds if both clocks share an origin and seconds round down, such as 12 s against 12345 ms.
    EXPECT_LE(clock_seconds() * 1000, clock_ms());
}

TEST(Loader, SelfPathIsAbsoluteAndFolderEndsInSlash)
{
    std::string path = loader_self_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    std::string folder = loader_self_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(path.rfind(folder, 0), 0u);
}

TEST(Loader, MissingLibraryReportsError)
{
    EXPECT_EQ(loader_open("/nonexistent/libnothing.so"), nullptr);
    EXPECT_FALSE(loader_last_error().empty());
    EXPECT_EQ(loader_symbol(nullptr, "x"), nullptr);
    EXPECT_EQ(loader_close(nullptr), 0);
}
