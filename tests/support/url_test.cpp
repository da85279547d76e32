/*
 * Checks the URL escaper and decoders, the path helpers, the line reader and the URL parser,
 * largely through tables of inputs and exact expected results. The functions under test hand back
 * heap buffers or streams, so small helpers copy the content into a std::string and release the
 * original before the comparison runs. A null result becomes the text "<null>", which makes an
 * unexpected failure show up as a mismatch. Parsed URLs are released by the tests themselves.
 */
#include "support/url.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

// The strings come from the C allocator, so the smart pointer has to release them with free; its
// default delete would not match.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

std::string take(char* s)
{
    // The guard owns s from here on and frees it after the return value has been copied out of it.
    HeapString guard(s);
    return s ? std::string(s) : std::string("<null>");
}

// The stream's content as a string; frees the buffer and closes the stream.
std::string take_stream(MemFile* f, uint32_t* position = nullptr)
{
    if (!f)
        return "<null>";
    // Built from the stored size, not up to a NUL, so decoded zero bytes stay part of the
    // comparison.
    std::string out(reinterpret_cast<char*>(f->buffer), f->size);
    if (position)
        *position = f->position;
    mem_free(f);
    return out;
}

TEST(Url, EncodeKeepsOnlyUnreservedBytes)
{
    // The array has nine bytes before its terminator, and the 9 passed below keeps that terminator
    // out of the result.
    const char in[] = "a b/c~d?\xE9";
    EXPECT_EQ(take(url_encode(in, 9)), "a%20b%2Fc%7Ed%3F%E9");
    EXPECT_EQ(take(url_encode("*-._AZaz09", 10)), "*-._AZaz09");
    EXPECT_EQ(take(url_encode("x", 0)), "");
    // The length argument decides where the input ends: the zero in the middle comes out as %00
    // and the bytes after it are still encoded.
    const char with_nul[] = {'a', 0, '%', '+'};
    EXPECT_EQ(take(url_encode(with_nul, 4)), "a%00%25%2B");
}

TEST(Url, EveryByteRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    // The encoded form holds no NUL, since byte 0 became %00, so passing it on as a C string loses
    // nothing.
    std::string encoded = take(url_encode(all.data(), all.size()));
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._%"),
              std::string::npos);
    // Starts at a value the decoder would not leave, so the 0 expected below must have been read
    // from the stream: it is handed over rewound to its start.
    uint32_t position = 99;
    EXPECT_EQ(take_stream(url_decode(encoded.c_str()), &position), all);
    EXPECT_EQ(position, 0u);
}

TEST(Url, DecodeTable)
{
    // An escape needs two characters after the '%': "%2" at the end of the input stays as it is.
    // The two are not checked for being hex digits; a character that is not one counts as 0, so
    // "%zz" gives a zero byte and "%%41" reads '%' and '4' as 0x04, leaving "1".
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b%2Fc%2", std::string("a b/c%2")},
        {"%4", "%4"},
        {"%", "%"},
        {"%zz", std::string(1, '\0')},
        {"%4a%4A", "JJ"},
        {"%%41", std::string(1, char(0x04)) + "1"}, // '%' takes the next two characters
        {"plain", "plain"},
        {"", ""},
        {"%e9+", "\xE9 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take_stream(url_decode(c.in)), c.out) << c.in;
}

TEST(Url, HexDecode)
{
    uint32_t position = 0;
    // Digits are taken in pairs, so 4a and 6B give two bytes and the odd 7 is dropped. Unlike
    // url_decode, the stream is left positioned after its last byte.
    EXPECT_EQ(take_stream(hex_decode("4a6B7"), &position), "\x4A\x6B");
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(take_stream(hex_decode("")), "");
    EXPECT_EQ(take_stream(hex_decode("zz0g")), std::string(2, '\0'));
    // The s suffix keeps the literal's full eight bytes; a plain C string would end at the \x00.
    EXPECT_EQ(take_stream(hex_decode("d41d8cd98f00b204")), "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04"s);
}

TEST(Path, DirectoryAndFileName)
{
    // The split falls after the last '/', which stays with the directory. With no '/' in the path
    // the directory is "/" and the whole text is the file name.
    struct Case {
        const char* path;
        const char* directory;
        const char* file;
    } cases[] = {
        {"file.txt", "/", "file.txt"}, {"/a/b", "/a/", "b"}, {"/a/", "/a/", ""},
        {"/", "/", ""},                {"", "/", ""},        {"a/b/c.gif", "a/b/", "c.gif"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(path_directory(c.path)), c.directory) << c.path;
        EXPECT_EQ(take(path_file_name(c.path)), c.file) << c.path;
    }
}

TEST(Path, Resolve)
{
    // The result is a folder: a relative segment counts only when a '/' follows it. For
    // "../img/logo.gif" on "/docs/guide/", ".." removes guide, "img/" is appended and logo.gif is
    // left out, giving "/docs/img/". Climbing past the root stays at "/".
    struct Case {
        const char* base;
        const char* relative;
        const char* result; // null: the relative path holds a scheme
    } cases[] = {
        {"/docs/guide/", "../img/logo.gif", "/docs/img/"},
        {"/docs/guide/", "/a/./b/x", "/a/b/"},
        {"/docs/guide/", "x.html", "/docs/guide/"},
        {"/", "../../x/y", "/x/"},
        {"/a/", "ftp://host/z", nullptr},
        {"/a/", "http://host/z", nullptr},
        {"/a/", "", "/a/"},
        {"/a/b/", "..", "/a/b/"},        // a last segment is never taken, not even ".."
        {"/a/b/", "../", "/a/"},
        {"/a/b/c/", "../../../../../", "/"},
        {"/a/", "x//y/z", "/y/"},        // two slashes in a row restart at the root
        {"/a/", "c:/x/", "/a/c:/x/"},    // a colon without a second slash is a folder name
        {"/a/", "mailto:x", "/a/"},
        {"docs/", "../x/", "/x/"},       // a single relative folder climbs to "/"
        {"/a", "b/c", "/a/b/"},          // a base without its trailing '/'
        {"", "b/", "/b/"},
        {"/a/", "./../.././b/./", "/b/"},
        {"/a/", "...//", "/"},
    };
    for (const Case& c : cases) {
        char* r = path_resolve(c.base, c.relative);
        if (!c.result) {
            EXPECT_EQ(r, nullptr) << c.base << " + " << c.relative;
            // The expectation above does not end the test, so a string returned by mistake is
            // still released here.
            free(r);
        } else {
            EXPECT_EQ(take(r), c.result) << c.base << " + " << c.relative;
        }
    }
}

TEST(Path, ToBackslashesKeepsNativeSeparators)
{
    char path[] = "C:/srv/www/";
    path_to_backslashes(path);
    EXPECT_STREQ(path, "C:/srv/www/");
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

std::unique_ptr<FILE, FileCloser> file_with(const std::string& content)
{
    // tmpfile may fail and give null; the callers assert on the pointer before reading, and
    // unique_ptr does not run its deleter on null.
    std::unique_ptr<FILE, FileCloser> fp(tmpfile());
    if (fp) {
        fwrite(content.data(), 1, content.size(), fp.get());
        // Moves back to the first byte; C also requires a repositioning or flush between writing a
        // stream and reading it.
        rewind(fp.get());
    }
    return fp;
}

TEST(FileGetline, LinesOfAnyLength)
{
    std::string long_line(49, 'x');
    long_line += std::string(1000, 'y');
    std::string exact(49, 'e'); // one full piece followed by the line end in the next piece
    auto fp = file_with("abc\r\n\nend\n" + long_line + "\r\r\n" + exact + "\n" + std::string(48, 'f') +
                        "\nlast");
    ASSERT_TRUE(fp);
    // Line ends are removed with the CRs before them, even two in a row. The last line needs no
    // line end, and the two empty strings after it are reads past the end of the file.
    const std::string expected[] = {"abc", "", "end", long_line, exact, std::string(48, 'f'), "last", "", ""};
    for (const std::string& line : expected)
        EXPECT_EQ(take(file_getline(fp.get())), line);
}

TEST(FileGetline, EndOfFileGivesEmptyLines)
{
    auto fp = file_with("abc\r\n\nend");
    ASSERT_TRUE(fp);
    // A blank line and the end of the file both read as "", so the returned text alone cannot tell
    // a caller when to stop.
    for (const char* line : {"abc", "", "end", "", ""})
        EXPECT_EQ(take(file_getline(fp.get())), line);
    auto empty = file_with("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(take(file_getline(empty.get())), "");
}

struct UrlCase {
    std::string text;
    const char* host;
    uint32_t port;
    const char* path;
    const char* file;
    const char* query;
};

TEST(UrlParse, Table)
{
    // Port 80 is filled in when the port is absent or the colon has no digits after it. The query
    // begins at the first '?', so in "a?b/c" the later '/' does not move the end of the path.
    // Absent parts are empty strings, not null.
    const UrlCase cases[] = {
        {"http://www.example.com/dir1/dir2/file.html?a=1&b=/2", "www.example.com", 80, "/dir1/dir2/",
         "file.html", "a=1&b=/2"},
        {"http://host:8080", "host", 8080, "/", "", ""},
        {"http://host/", "host", 80, "/", "", ""},
        {"http://host", "host", 80, "/", "", ""},
        {"http://host:/x", "host", 80, "/", "x", ""},
        {"http://my-site.example/", "my-site.example", 80, "/", "", ""},
        {"http://a_b.c-d.e:65535/f/", "a_b.c-d.e", 65535, "/f/", "", ""},
        {"http://host/a?b/c", "host", 80, "/", "a", "b/c"},
        {"http://host/?", "host", 80, "/", "", ""},
        {"http://host/d/\xE9t\xE9.html", "host", 80, "/d/", "\xE9t\xE9.html", ""},
    };
    for (const UrlCase& c : cases) {
        UrlParts* u = url_parse(c.text.c_str());
        ASSERT_NE(u, nullptr) << c.text;
        EXPECT_STREQ(u->scheme, "http");
        EXPECT_STREQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_STREQ(u->path, c.path) << c.text;
        EXPECT_STREQ(u->file_name, c.file) << c.text;
        EXPECT_STREQ(u->query, c.query) << c.text;
        url_parts_free(u);
    }
    // The query needs the '/'; the scheme is "http" in lower case only; the port is 1..65535.
    for (const char* text : {"http://host?x", "HTTP://host/", "Http://host/", "https://host/", "ftp://host/", "http://", "http://ho st/", "http://host/a//b", "http://host:0/", "http://host:65536/", "http://host:99999999999999999999/", "http://host:80x/", ""}) {
        UrlParts* u = url_parse(text);
        EXPECT_EQ(u, nullptr) << text;
        url_parts_free(u);
    }
    url_parts_free(nullptr);
}

TEST(UrlParse, HostileRefererIsRefusedQuickly)
{
    // The final '!' fits no part of the URL, so the match can fail only after the long run of
    // labels before it, which is where a backtracking matcher would spend its time.
    std::string dotted = "http://";
    while (dotted.size() < (1 << 20))
        dotted += "a.";
    EXPECT_EQ(url_parse((dotted + "!").c_str()), nullptr);
    // Just under the length the matcher accepts: the work stays within the step budget.
    for (std::string body : {std::string(60000, 'a'), std::string(30000, 'a') + ":" + std::string(29000, '1')}) {
        EXPECT_EQ(url_parse(("http://" + body + "!").c_str()), nullptr);
    }
    std::string labels = "http://";
    while (labels.size() < 60000)
        labels += "a-";
    EXPECT_EQ(url_parse((labels + "#").c_str()), nullptr);
    // The same long host with a valid ending is accepted, which shows that the refusals above come
    // from the bad last character and not from the length.
    UrlParts* u = url_parse((labels + "b/" + std::string(1000, 'd') + "/f?q").c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u->file_name), "f");
    url_parts_free(u);
}

} // namespace
