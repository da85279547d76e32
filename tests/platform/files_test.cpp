// Regular-file opening, stamps and 64-bit positions of the file layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tempdir.h"
#include "platform/files.h"

namespace {

// Sets the file's modification time to the given second and nanosecond.
bool set_mtime(const std::string& path, time_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second, so filling both with
    // one value sets the stamp without caring about the order.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

TEST(FilesOpenRegular, OnlyRegularFilesOpen)
{
    TempDir dir;
    ASSERT_TRUE(dir.write("page.html", "0123456789"));
    ASSERT_TRUE(set_mtime(dir.file("page.html"), 1700000000, 123456789));
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0); // no writer: a blocking open would hang
    // The link must open as its target and report the target's 10 bytes and time, not those of the
    // link itself.
    ASSERT_EQ(symlink(dir.file("page.html").c_str(), dir.file("link").c_str()), 0);

    struct Case {
        const char* name;
        bool opens;
    } cases[] = {
        {"page.html", true}, {"link", true},     {"folder", false},
        {"fifo", false},     {"missing", false},
    };
    for (const Case& c : cases) {
        // Starting from ones shows that a failed open clears the stamp rather than leaving the
        // caller's old values in it.
        FilesStamp stamp{1, 1, 1};
        FILE* fp = files_open_regular(dir.file(c.name).c_str(), &stamp);
        EXPECT_EQ(fp != nullptr, c.opens) << c.name;
        if (!fp) {
            EXPECT_EQ(stamp.size, 0u) << c.name;
            EXPECT_EQ(stamp.modified, 0) << c.name;
            continue;
        }
        EXPECT_EQ(stamp.size, 10u) << c.name;
        EXPECT_EQ(stamp.modified, 1700000000) << c.name;
        EXPECT_EQ(stamp.modified_nanoseconds, 123456789) << c.name;
        // Ten bytes are read into sixteen zeroed ones, so the text is already terminated for the
        // string comparison.
        char text[16] = {};
        EXPECT_EQ(fread(text, 1, sizeof text, fp), 10u);
        EXPECT_STREQ(text, "0123456789");
        // The stream is not handed to child processes.
        EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
        fclose(fp);
    }
    // A null path gives null like a missing file, and the stamp is optional: the next open passes
    // none and still succeeds.
    EXPECT_EQ(files_open_regular(nullptr, nullptr), nullptr);
    FILE* fp = files_open_regular(dir.file("page.html").c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
}

TEST(FilesStamp, PathAndStreamAgreeToTheNanosecond)
{
    TempDir dir;
    ASSERT_TRUE(dir.write("cfg", "abc"));
    ASSERT_TRUE(set_mtime(dir.file("cfg"), 1600000000, 5));
    FilesStamp by_path;
    ASSERT_EQ(files_stamp(dir.file("cfg").c_str(), &by_path), 1);
    EXPECT_EQ(by_path.size, 3u);
    EXPECT_EQ(by_path.modified, 1600000000);
    EXPECT_EQ(by_path.modified_nanoseconds, 5);

    // An edit within the same second still changes the stamp.
    ASSERT_TRUE(set_mtime(dir.file("cfg"), 1600000000, 6));
    FILE* fp = files_open_regular(dir.file("cfg").c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    // This stamp is read through the open stream and must carry the new nanosecond, 6, where the
    // one read by path had 5.
    FilesStamp by_stream;
    ASSERT_EQ(files_stream_stamp(fp, &by_stream), 1);
    EXPECT_EQ(by_stream.modified, 1600000000);
    EXPECT_EQ(by_stream.modified_nanoseconds, 6);
    fclose(fp);

    // The ones must be overwritten with zeros although the call reports 0 for the missing file.
    FilesStamp none{1, 1, 1};
    EXPECT_EQ(files_stamp(dir.file("missing").c_str(), &none), 0);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(none.modified, 0);
    EXPECT_EQ(files_stamp(nullptr, &none), 0);
    EXPECT_EQ(files_stream_stamp(nullptr, &none), 0);
}

// Positions and sizes past 4 GiB (a sparse file takes no space).
TEST(FilesSeek, SixtyFourBitPositions)
{
    TempDir dir;
    const std::string path = dir.file("big");
    ASSERT_TRUE(dir.write("big", ""));
    // 5 GiB is 5368709120, above 2^32 = 4294967296. A size cut to 32 bits would come out as
    // 1073741824, so the comparisons below would notice it.
    constexpr uint64_t big = 5ull * 1024 * 1024 * 1024;
    ASSERT_EQ(truncate(path.c_str(), off_t(big)), 0);
    // The mode r+ keeps the length set by truncate; w would cut the file back to nothing.
    FILE* w = fopen(path.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    // Offset big - 1 is the last byte, so the write replaces it and the size stays exactly big.
    ASSERT_EQ(files_seek(w, big - 1), 1);
    ASSERT_EQ(fputc('z', w), 'z');
    fclose(w);

    FilesStamp stamp;
    FILE* fp = files_open_regular(path.c_str(), &stamp);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(stamp.size, big);
    EXPECT_EQ(files_stream_size(fp), int64_t(big));
    ASSERT_EQ(files_seek(fp, big - 1), 1);
    EXPECT_EQ(fgetc(fp), 'z');
    ASSERT_EQ(files_seek(fp, 0), 1);
    // The start of the file is a hole, which reads as zero bytes; getting 'z' here would mean the
    // seek had not moved back.
    EXPECT_EQ(fgetc(fp), 0);
    EXPECT_EQ(files_stream_size(fp), int64_t(big)); // the position is kept
    EXPECT_EQ(fgetc(fp), 0);
    // 2^64 - 1 does not fit a signed 64-bit offset, so the seek must refuse it instead of wrapping
    // to -1.
    EXPECT_EQ(files_seek(fp, ~uint64_t(0)), 0);
    fclose(fp);
    EXPECT_EQ(files_seek(nullptr, 0), 0);
    // The failure value is -1 because 0 is the proper size of an empty file.
    EXPECT_EQ(files_stream_size(nullptr), -1);
}

} // namespace
