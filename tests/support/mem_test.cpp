/*
 * Exercises the in-memory byte stream: opening, reading lines, writing, seeking, handing over the
 * buffer, loading files and doubling a character. Small helpers place test bytes in heap buffers
 * that the stream takes over, and most tests then compare the raw buffer, size, position and
 * end-of-file mark directly. Ownership runs through the tests: mem_free releases the stream with
 * its buffer, while mem_close and mem_take_string leave the content for the caller to free.
 * Failure cases also check that a refused operation leaves the stream as it was.
 */
#include "support/mem.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A heap buffer of exactly the string's bytes, without a terminator, so that a read past the
// stream's size is caught by the address sanitizer.
uint8_t* exact_buffer(const std::string& s)
{
    // An empty string still asks for one byte, because malloc(0) may return null and the stream
    // would then be opened without a buffer.
    auto* p = static_cast<uint8_t*>(malloc(s.size() ? s.size() : 1));
    memcpy(p, s.data(), s.size());
    return p;
}

MemFile* open_over(const std::string& s, const char* mode)
{
    // The buffer now belongs to the stream, so callers release the stream and never the buffer on
    // its own.
    return mem_open(exact_buffer(s), mode, uint32_t(s.size()));
}

std::string content(const MemFile* f)
{
    // An empty stream may have a null buffer, so the pointer is used only when there is content.
    return f->size ? std::string(reinterpret_cast<const char*>(f->buffer), f->size) : std::string();
}

void discard(MemFile* f)
{
    mem_free(f);
}

// Reads every line until mem_eof reports the end; the returned list holds the lines that came
// before the end (the call that sets end-of-file contributes nothing).
std::vector<std::string> all_lines(MemFile* f)
{
    std::vector<std::string> lines;
    // The bound turns a stream that never reports its end into a test failure instead of an
    // endless loop.
    for (int guard = 0; guard < 100; ++guard) {
        char* line = mem_getline(f);
        // End-of-file has to be asked after the read, since it is set by the read that finds
        // nothing left. For "a\n" the first call yields "a" with the mark clear, and the second
        // yields "" with the mark set, giving one line.
        bool end = mem_eof(f);
        if (!end)
            lines.emplace_back(line);
        else
            EXPECT_STREQ(line, "");
        free(line);
        if (end)
            return lines;
    }
    ADD_FAILURE() << "no end of file";
    return lines;
}

// Makes a private folder and removes it with its contents when the test leaves scope, also after a
// failed ASSERT. mkdtemp replaces the X characters in place, which is why the path is a writable
// array.
struct TempDir {
    char path[64] = "/tmp/zarnevo-mem-XXXXXX";
    TempDir() { EXPECT_NE(mkdtemp(path), nullptr); }
    ~TempDir()
    {
        std::string cmd = std::string("rm -rf ") + path;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char* name, const std::string& data) const
    {
        std::string p = std::string(path) + "/" + name;
        FILE* fp = fopen(p.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        fwrite(data.data(), 1, data.size(), fp);
        fclose(fp);
        return p;
    }
};

// The stream's whole content; checks that the stream is at its end, then frees it.
std::string take_stream(MemFile* m)
{
    std::string s(reinterpret_cast<char*>(m->buffer), m->size);
    EXPECT_EQ(m->position, m->size);
    mem_free(m);
    return s;
}

TEST(Mem, DoubleChar)
{
    struct Case {
        std::string in;
        char c;
        uint8_t flags;
        std::string out;
    };
    // Flag bit 1 turns an empty result into one space, and bit 2 appends a zero byte. With flags
    // 3, "it's" becomes five characters plus the zero, six bytes, and the empty string becomes a
    // space plus the zero. The last case has a zero byte in the middle: input is measured by its
    // length, so both 0x80 bytes are doubled and the zero is kept.
    const Case cases[] = {
        {"it's", '\'', 3, std::string("it''s\0", 6)},
        {"", '\'', 1, " "},
        {"", '\'', 3, std::string(" \0", 2)},
        {"", '\'', 0, ""},
        {"'", '\'', 0, "''"},
        {"''", '\'', 2, std::string("''''\0", 5)},
        {"a\\b'", '\\', 0, "a\\\\b'"},
        {std::string("\x80\0\x80", 3), '\x80', 0, std::string("\x80\x80\0\x80\x80", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string source = c.in;
        MemFile* m = text_double_char(source.data(), uint32_t(source.size()), c.c, c.flags);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(take_stream(m), c.out);
        EXPECT_EQ(source, c.in);

        // The same case again through a stream. Writing leaves src positioned at its end, so the
        // expected output also shows that the whole content is processed, not just what follows
        // the position.
        MemFile* src = mem_open(nullptr, "r+b", 0);
        mem_write(c.in.data(), 1, c.in.size(), src);
        m = mem_double_char(src, c.c, c.flags);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(take_stream(m), c.out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(src->buffer), src->size), c.in);
        mem_free(src);
    }
    EXPECT_EQ(mem_double_char(nullptr, '\'', 3), nullptr);
}

} // namespace

TEST(Mem, EmptyStreamReportsEndAndWriteClearsIt)
{
    MemFile* f = mem_open(nullptr, "r+b", 0);
    ASSERT_NE(f, nullptr);
    // Being empty is not enough to set the mark; a read has to run into the end first.
    EXPECT_EQ(mem_eof(f), 0);
    char* line = mem_getline(f);
    EXPECT_STREQ(line, "");
    free(line);
    EXPECT_EQ(mem_eof(f), 1);
    EXPECT_EQ(mem_putc('x', f), 'x');
    EXPECT_EQ(mem_eof(f), 0);
    EXPECT_EQ(content(f), "x");
    discard(f);
}

TEST(Mem, LineTable)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A line ends at '\n', and a run of '\r' directly before that or before the end of the content
    // is dropped, so "x\r\r\n" gives "x" while "a\rb\n" keeps its inner '\r'. A final '\n' does
    // not open another line. In the zero-byte case the line comes back as a C string, so "b" is
    // hidden behind the zero, and the next read continues after the '\n'.
    const Case cases[] = {
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"x\r\r\n", {"x"}},
        {"\r\r\n", {""}},
        {"a\rb\n", {"a\rb"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"\r\r", {""}},
        {"one\ntwo\r", {"one", "two"}},
        {std::string("a\0b\nc", 5), {"a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemFile* f = open_over(c.text, "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(all_lines(f), c.lines);
        EXPECT_EQ(mem_tell(f), f->size);
        // Once at the end, further reads stay empty.
        char* line = mem_getline(f);
        EXPECT_STREQ(line, "");
        free(line);
        EXPECT_EQ(mem_eof(f), 1);
        discard(f);
    }
}

TEST(Mem, WritesOverwriteInsideAndGrowPastTheEnd)
{
    MemFile* f = open_over("abcde", "r+b");
    ASSERT_EQ(mem_seek(f, 1, 0), 0);
    EXPECT_EQ(mem_write("XYZ", 1, 3, f), 3u);
    EXPECT_EQ(content(f), "aXYZe");
    // The position moved from 1 by three bytes, and the content is still five bytes long because
    // the write ended inside it.
    EXPECT_EQ(mem_tell(f), 4u);
    discard(f);

    f = open_over("abcde", "r+b");
    mem_seek(f, 1, 0);
    // Three items of two bytes are six bytes written from position 1, so the size grows from 5 to
    // 7 while the return value counts items.
    EXPECT_EQ(mem_write("UVWXYZ", 2, 3, f), 3u) << "item size times count bytes";
    EXPECT_EQ(content(f), "aUVWXYZ");
    EXPECT_EQ(f->size, 7u);
    EXPECT_EQ(mem_printf(f, "%d-%s", 42, "end"), 6);
    EXPECT_EQ(content(f), "aUVWXYZ42-end") << "no terminating NUL is written";
    // The return value is the full argument, but the buffer holds its low byte: 0x141 is stored as
    // 0x41.
    EXPECT_EQ(mem_putc(0x141, f), 0x141) << "the byte as passed";
    EXPECT_EQ(f->buffer[f->size - 1], 0x41);
    discard(f);
}

TEST(Mem, LongFormattedText)
{
    MemFile* f = mem_open(nullptr, "w", 0);
    std::string big(100000, 'q');
    EXPECT_EQ(mem_printf(f, "<%s>", big.c_str()), 100002);
    EXPECT_EQ(content(f), "<" + big + ">");
    discard(f);
}

TEST(Mem, WritingPartOfItselfIsSafe)
{
    MemFile* f = open_over("0123456789", "r+b");
    mem_seek(f, 0, 2);
    // The source lies in the buffer that the write reallocates.
    EXPECT_EQ(mem_write(f->buffer, 1, f->size, f), 10u);
    EXPECT_EQ(content(f), "01234567890123456789");
    mem_seek(f, 2, 0);
    // Bytes 0 to 3 are copied onto bytes 2 to 5. A plain forward copy would overwrite '2' and '3'
    // before reading them and leave "010101" at the front instead of "010123".
    EXPECT_EQ(mem_write(f->buffer, 1, 4, f), 4u) << "overlapping copy inside the content";
    EXPECT_EQ(content(f), "01012367890123456789");
    discard(f);
}

TEST(Mem, SeekTable)
{
    struct Case {
        uint32_t start;
        int64_t offset;
        int origin;
        int result;
        uint32_t position;
    };
    // Origin 0 counts from the start, 1 from the current position and 2 from the end, and the
    // target is limited to 0 through the size, here 10. Starting at 3, offset INT64_MAX with
    // origin 1 would overflow a plain 64-bit sum, yet it must land on 10. An unknown origin
    // returns 1 and keeps the position.
    const Case cases[] = {
        {3, -5, 0, 0, 0},
        {3, 4, 0, 0, 4},
        {3, 100, 0, 0, 10},
        {3, INT64_MAX, 0, 0, 10},
        {3, 100, 2, 0, 10},
        {3, 0, 2, 0, 10},
        {3, -2, 2, 0, 8},
        {3, -100, 2, 0, 0},
        {3, INT64_MIN, 2, 0, 0},
        {3, 2, 1, 0, 5},
        {3, -2, 1, 0, 1},
        {3, -10, 1, 0, 0},
        {3, 100, 1, 0, 10},
        {3, INT64_MAX, 1, 0, 10},
        {3, INT64_MIN, 1, 0, 0},
        {3, 0, 7, 1, 3},
        {3, 0, -1, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "origin " << c.origin << " offset " << c.offset);
        MemFile* f = open_over("0123456789", "rb");
        mem_seek(f, c.start, 0);
        // Set by hand so that the check below can see the seek clear it, including the seeks with
        // an unknown origin.
        f->eof = 1;
        EXPECT_EQ(mem_seek(f, c.offset, c.origin), c.result);
        EXPECT_EQ(mem_tell(f), c.position);
        EXPECT_EQ(mem_eof(f), 0) << "every seek clears end-of-file";
        discard(f);
    }
}

TEST(Mem, ReadOnlyStreamRefusesWritesAndReadsLines)
{
    MemFile* f = open_over("one\ntwo\n", "rb");
    ASSERT_NE(f, nullptr);
    // A successful write clears this mark, so setting it first reveals whether a refused write
    // touched the stream.
    f->eof = 1;
    EXPECT_EQ(mem_putc('x', f), -1);
    EXPECT_EQ(mem_printf(f, "x"), -1);
    EXPECT_EQ(mem_write("x", 1, 1, f), 0u);
    EXPECT_EQ(mem_eof(f), 1) << "a refused write changes nothing";
    mem_seek(f, 0, 0);
    EXPECT_EQ(all_lines(f), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(content(f), "one\ntwo\n");
    discard(f);
}

TEST(Mem, OpenModes)
{
    struct Case {
        const char* mode;
        bool opens;
        uint8_t bits;
    };
    // The bits add up from w = 1, a = 2, + = 4 and b = 8, so "ab+" is 14. The first of r, w and a
    // decides, which makes "rw+" a reading mode with 4, and without any of them opening fails. Of
    // 't' and 'b' the first also decides: "wtb" is 1 and "wbt" is 9. Unknown characters before the
    // letter are skipped, and a repeated '+' changes nothing.
    const Case cases[] = {
        {"+", false, 0},      {"b", false, 0},      {"", false, 0},
        {"xyz", false, 0},    {"r", true, 0},       {"w", true, 1},
        {"a", true, 2},       {"r+b", true, 12},    {"rw+", true, 4},
        {"wa", true, 1},      {"ab+", true, 14},    {"wtb", true, 1},
        {"wbt", true, 9},     {"?r", true, 0},      {"w++", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        MemFile* f = mem_open(nullptr, c.mode, 0);
        EXPECT_EQ(f != nullptr, c.opens);
        if (f) {
            EXPECT_EQ(f->mode, c.bits);
            EXPECT_EQ(f->size, 0u);
            EXPECT_EQ(f->position, 0u);
            discard(f);
        }
    }
    EXPECT_EQ(mem_open(nullptr, nullptr, 0), nullptr);

    // 'w' frees the given buffer (the leak checker of the sanitizer build sees it otherwise).
    MemFile* f = open_over("content", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->buffer, nullptr);
    EXPECT_EQ(f->size, 0u);
    discard(f);

    // 'a' starts at the end of the given content; later writes go to the position.
    f = open_over("0123456789", "a+b");
    EXPECT_EQ(mem_tell(f), 10u);
    mem_putc('!', f);
    // Unlike a stdio append stream, which writes at the end whatever the position, this one
    // overwrites the first byte after the seek.
    mem_seek(f, 0, 0);
    mem_putc('#', f);
    EXPECT_EQ(content(f), "#123456789!");
    discard(f);

    // 'r' keeps the given content in place.
    uint8_t* buf = exact_buffer("abc");
    f = mem_open(buf, "r", 3);
    EXPECT_EQ(f->buffer, buf);
    EXPECT_EQ(f->size, 3u);
    discard(f);
}

TEST(Mem, CloseLeavesTheBufferToItsTaker)
{
    MemFile* f = mem_open(nullptr, "r+b", 0);
    mem_printf(f, "kept %s", "text");
    // Buffer and size are read before closing, since the stream must not be used afterwards; from
    // then on the test owns the buffer.
    uint8_t* buf = f->buffer;
    uint32_t size = f->size;
    EXPECT_EQ(mem_close(f), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), "kept text");
    free(buf);

    f = mem_open(nullptr, "r+b", 0);
    mem_printf(f, "as string");
    // The position is moved to show that mem_take_string returns the content from its start, not
    // from the position.
    mem_seek(f, 2, 0);
    char* s = mem_take_string(f);
    EXPECT_STREQ(s, "as string");
    free(s);
}

TEST(Mem, NullStream)
{
    EXPECT_EQ(mem_putc('x', nullptr), -1);
    // A null stream counts as ended, so a loop that reads until mem_eof stops on it.
    EXPECT_EQ(mem_eof(nullptr), 1);
    EXPECT_EQ(mem_printf(nullptr, "x"), -1);
    EXPECT_EQ(mem_write("x", 1, 1, nullptr), 0u);
    EXPECT_EQ(mem_tell(nullptr), 0u);
    EXPECT_EQ(mem_seek(nullptr, 0, 0), 1);
    EXPECT_EQ(mem_close(nullptr), -1);
    // Even without a stream the result is an allocated empty string, so callers can free it
    // without a special case.
    char* line = mem_getline(nullptr);
    EXPECT_STREQ(line, "");
    free(line);
    EXPECT_EQ(mem_take_string(nullptr), nullptr);
}

TEST(Mem, WritesPastFourGibibytesFailWithoutChange)
{
    // A stream that already holds the largest content; its buffer is never touched because the
    // size check comes first.
    uint8_t dummy[4] = {1, 2, 3, 4};
    // Size, position and capacity are all at the 32-bit maximum, so one more byte cannot be
    // counted. The stream lives on the stack over a four-byte array, so it must not be freed or
    // reallocated.
    MemFile f{dummy, 0xFFFFFFFFu, 0xFFFFFFFFu, MEM_MODE_PLUS, 1, 0xFFFFFFFFu};
    EXPECT_EQ(mem_putc('x', &f), -1);
    EXPECT_EQ(mem_printf(&f, "x"), -1);
    EXPECT_EQ(mem_write("x", 1, 1, &f), 0u);
    EXPECT_EQ(f.buffer, dummy);
    EXPECT_EQ(f.size, 0xFFFFFFFFu);
    EXPECT_EQ(f.position, 0xFFFFFFFFu);
    EXPECT_EQ(f.eof, 1);

    // Item size times count is checked before it could wrap.
    MemFile* g = mem_open(nullptr, "w", 0);
    // With a 64-bit size_t the product is 2^64 + 2, which would wrap to 2 and look like a small
    // write.
    EXPECT_EQ(mem_write("x", 2, SIZE_MAX / 2 + 2, g), 0u);
    // 0x10000 times 0x10000 is 2^32, one more than the largest size; kept in 32 bits it would
    // become 0.
    EXPECT_EQ(mem_write("x", 0x10000, 0x10000, g), 0u);
    EXPECT_EQ(g->size, 0u);
    EXPECT_EQ(g->buffer, nullptr);
    discard(g);
}

TEST(Mem, OpenFileReadsRegularFilesWhole)
{
    TempDir dir;
    // The explicit length of 14 keeps what follows the embedded zero byte, which would otherwise
    // end the string after "line\r\n".
    std::string bytes("line\r\n\0binary\xff", 14);
    std::string path = dir.file("data.bin", bytes);
    MemFile* f = mem_open_file(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(content(f), bytes);
    EXPECT_EQ(mem_tell(f), 0u);
    EXPECT_EQ(f->mode, MEM_MODE_PLUS | MEM_MODE_BINARY);
    char* line = mem_getline(f);
    EXPECT_STREQ(line, "line");
    free(line);
    discard(f);

    f = mem_open_file(dir.file("empty", "").c_str());
    ASSERT_NE(f, nullptr) << "an empty file gives an empty stream";
    EXPECT_EQ(f->size, 0u);
    EXPECT_EQ(f->buffer, nullptr);
    discard(f);

    EXPECT_EQ(mem_open_file(dir.path), nullptr) << "folders are not files";
    std::string fifo = std::string(dir.path) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    EXPECT_EQ(mem_open_file(fifo.c_str()), nullptr) << "a FIFO neither blocks nor opens";
    EXPECT_EQ(mem_open_file((std::string(dir.path) + "/missing").c_str()), nullptr);
    EXPECT_EQ(mem_open_file(nullptr), nullptr);
}

TEST(Mem, OpenFileRefusesFilesPastFourGibibytes)
{
    // A sparse file one byte past what a stream can hold: refused from its size alone, never
    // read (a 32-bit size would otherwise wrap to a small or empty stream).
    TempDir dir;
    std::string path = dir.file("huge", "");
    // The cast comes before the addition so that the sum is formed in off_t and does not wrap.
    // truncate extends the file without writing data, so the huge size costs almost no disk space.
    ASSERT_EQ(truncate(path.c_str(), off_t(MEM_MAX_SIZE) + 1), 0);
    EXPECT_EQ(mem_open_file(path.c_str()), nullptr);
    // For a largest size of 0xFFFFFFFF the previous file would wrap to 0 bytes and this one to
    // 4096, so both an empty and a plausible small result are ruled out.
    ASSERT_EQ(truncate(path.c_str(), off_t(MEM_MAX_SIZE) + 4097), 0);
    EXPECT_EQ(mem_open_file(path.c_str()), nullptr);
}

// A stream written a byte at a time moves its buffer a few dozen times, not once per byte, and
// keeps every byte.
TEST(Mem, GrowsGeometrically)
{
    MemFile* f = mem_open(nullptr, "r+b", 0);
    ASSERT_NE(f, nullptr);
    constexpr uint32_t total = 1u << 22;
    uint32_t grows = 0, capacity = 0;
    for (uint32_t i = 0; i < total; ++i) {
        ASSERT_EQ(mem_putc(int('a' + i % 26), f), int('a' + i % 26));
        // A changed capacity stands for one reallocation. Growing by half from 64 bytes would need
        // about 28 steps to reach 4194304, well under the limit of 40, while growing by a fixed
        // small amount would exceed it.
        if (f->capacity != capacity) {
            ++grows;
            capacity = f->capacity;
        }
    }
    EXPECT_EQ(f->size, total);
    EXPECT_LE(grows, 40u);
    EXPECT_GE(f->capacity, f->size);
    // Spare room is limited too: at this size the capacity may be at most 4194304 / 2 * 3 + 64 =
    // 6291520 bytes.
    EXPECT_LE(f->capacity, f->size / 2 * 3 + 64);
    // The result is gathered in one flag, and the loop stops at the first wrong byte, so a failure
    // is reported once and not millions of times.
    bool same = true;
    for (uint32_t i = 0; i < total && same; ++i)
        same = f->buffer[i] == uint8_t('a' + i % 26);
    EXPECT_TRUE(same);
    // Writing over the content, then past it from a seek, keeps the size right.
    mem_seek(f, 0, 0);
    EXPECT_EQ(mem_write("XY", 1, 2, f), 2u);
    EXPECT_EQ(f->size, total);
    // Overwriting the first two bytes left the size alone; from the end, one more byte has to
    // extend it by exactly one.
    mem_seek(f, 0, 2);
    EXPECT_EQ(mem_write("Z", 1, 1, f), 1u);
    EXPECT_EQ(f->size, total + 1);
    EXPECT_EQ(f->buffer[0], 'X');
    EXPECT_EQ(f->buffer[total], 'Z');
    discard(f);
}

TEST(Mem, FileSizeLeavesThePosition)
{
    TempDir dir;
    std::string path = dir.file("f", "0123456789");
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Starting away from both ends shows that measuring the size puts the position back where it
    // was, not merely at the start.
    fseek(fp, 3, SEEK_SET);
    EXPECT_EQ(file_size(fp), 10);
    EXPECT_EQ(ftell(fp), 3);
    fclose(fp);
    EXPECT_EQ(file_size(nullptr), -1);
}
