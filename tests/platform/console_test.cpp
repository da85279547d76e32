// Console keys: bytes on standard input are keys, end of input on a pipe is no key (now and
// later), and SIGINT and SIGTERM each count as one key.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Puts a pipe's read end in place of standard input for one test.
struct PipedInput {
    int saved = -1;
    int write_end = -1;
    PipedInput()
    {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        saved = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
        write_end = ends[1];
    }
    ~PipedInput()
    {
        close_writer();
        dup2(saved, STDIN_FILENO);
        ::close(saved);
    }
    void close_writer()
    {
        if (write_end >= 0)
            ::close(write_end);
        write_end = -1;
    }
};

TEST(ConsoleKeys, BytesSignalsAndEndOfInput)
{
    PipedInput input;
    ASSERT_EQ(console_keys_start(), 1);
    EXPECT_EQ(console_key_poll(), -1);
    ASSERT_EQ(write(input.write_end, "a\x1b", 2), 2);
    EXPECT_EQ(console_key_poll(), 'a');
    EXPECT_EQ(console_key_poll(), 0x1b);
    EXPECT_EQ(console_key_poll(), -1);

    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGINT);
    EXPECT_EQ(console_key_poll(), 3);
    EXPECT_EQ(console_key_poll(), 3);
    EXPECT_EQ(console_key_poll(), 15);
    EXPECT_EQ(console_key_poll(), -1);

    input.close_writer();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(console_key_poll(), -1);
    // A signal is still a key after the input ended.
    raise(SIGTERM);
    EXPECT_EQ(console_key_poll(), 15);
    console_keys_end();
}

} // namespace
