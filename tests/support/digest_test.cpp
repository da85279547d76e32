// ctest-labels: concurrency
#include "support/digest.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes over a malloc'd string and frees it. Null becomes a visible text, so a failed call shows
// up as a mismatch instead of building a std::string from null; free accepts null.
std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

std::string encode(const std::string& in, const char* brk = "")
{
    return take(base64_encode(in.data(), uint32_t(in.size()), brk));
}

// The standard fixes the output of mt19937 for a given seed, so the same n and seed give the same
// bytes on every run and a reported failure can be repeated.
std::string bytes_of(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen());
    return s;
}

std::string hex(const uint8_t* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xd4 gives "d4".
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

// The digest is a malloc'd block of 16 bytes that the caller frees.
std::string md5_hex(const std::string& in)
{
    uint8_t* d = md5_digest(in.data(), uint32_t(in.size()));
    if (!d)
        return "<null>";
    std::string out = hex(d, 16);
    free(d);
    return out;
}

// Its failure text differs from the one in md5_hex, so two failing calls cannot compare as equal.
std::string openssl_md5_hex(const std::string& in)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr) != 1)
        return "<openssl failed>";
    return hex(d, n);
}

// One leftover byte gives two padding signs ("f" to "Zg=="), two give one ("fo" to "Zm8="). A
// break text is passed, but no result comes near 76 characters, so none may appear.
TEST(Base64, Vectors)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.in, "\r\n"), c.out) << c.in;
    // The length is given because the leading zero byte would otherwise end the string. The 24
    // bits split into 0, 15, 63 and 62, which covers both special characters, "/" and "+".
    EXPECT_EQ(encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(Base64, BreakTextOnlyBetweenFullLines)
{
    // 57 bytes are 19 groups of three, which give 19 * 4 = 76 characters, exactly one full line
    // and thus no break.
    std::string s57 = encode(bytes_of(57, 1), "\r\n");
    EXPECT_EQ(s57.size(), 76u);
    EXPECT_EQ(s57.find('\r'), std::string::npos);

    std::string s58 = encode(bytes_of(58, 1), "\r\n");
    // The 58th byte starts a second line: 76 characters, the two of the break, and one group of
    // four whose last two, at 80 and 81, are padding.
    ASSERT_EQ(s58.size(), 76u + 2 + 4);
    EXPECT_EQ(s58.substr(76, 2), "\r\n");
    EXPECT_EQ(s58.substr(80), "==");

    // Exactly two full lines: one break between them, none at the end.
    std::string s114 = encode(bytes_of(114, 2), "<br>");
    ASSERT_EQ(s114.size(), 76u + 4 + 76);
    EXPECT_EQ(s114.substr(76, 4), "<br>");

    EXPECT_EQ(encode(bytes_of(50, 3)).size(), 68u); // the login challenge
}

TEST(Base64, MatchesOpenSslForEveryLength)
{
    for (size_t n = 0; n <= 400; ++n) {
        std::string in = bytes_of(n, uint32_t(n));
        // Four characters for each started group of three, plus the zero byte that EVP_EncodeBlock
        // appends: 400 bytes give 134 groups and 537 places.
        std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
        EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(in.data()), int(n));
        std::string expected(reinterpret_cast<char*>(ref.data()));
        EXPECT_EQ(encode(in), expected) << n;
        // With a break text: removing the breaks gives the plain text, and every line is 76 long.
        std::string broken = encode(in, "\n");
        std::string joined;
        size_t start = 0;
        // Cuts the text at each break. A piece followed by a break must be exactly 76 long, while
        // the last may be shorter but not empty unless the input was. An empty last piece would
        // mean a break at the very end.
        for (;;) {
            size_t nl = broken.find('\n', start);
            std::string line = broken.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            joined += line;
            if (nl == std::string::npos) {
                EXPECT_LE(line.size(), 76u);
                EXPECT_FALSE(line.empty() && n > 0) << n;
                break;
            }
            EXPECT_EQ(line.size(), 76u) << n;
            start = nl + 1;
        }
        EXPECT_EQ(joined, expected) << n;
    }
}

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(md5_hex(c.in), c.digest) << c.in;
}

TEST(Md5, PaddingBoundariesAndLargeInputMatchOpenSsl)
{
    // MD5 adds one marker byte and eight length bytes, then fills up to blocks of 64. So 55 bytes
    // just fit one block (55 + 1 + 8 = 64) and 56 need a second; 119 and 120 are the same edge one
    // block later.
    for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u})
        EXPECT_EQ(md5_hex(bytes_of(n, uint32_t(n))), openssl_md5_hex(bytes_of(n, uint32_t(n)))) << n;
    for (size_t n = 0; n < 300; ++n) {
        std::string in(n, char('a' + n % 26));
        EXPECT_EQ(md5_hex(in), openssl_md5_hex(in)) << n;
    }
    std::string big = bytes_of(1 << 20, 7);
    EXPECT_EQ(md5_hex(big), openssl_md5_hex(big));
    // Inputs whose bytes have the high bit set (all 0xFF) exercise the unsigned arithmetic.
    std::string ff(1000, '\xff');
    EXPECT_EQ(md5_hex(ff), openssl_md5_hex(ff));
}

TEST(Entropy, ConsecutiveValuesDiffer)
{
    entropy_stir();
    uint32_t a = entropy_next();
    uint32_t b = entropy_next();
    EXPECT_NE(a, b);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(entropy_next());
    // Among 1000 random 32-bit values a repeat is very unlikely; the bound still allows up to
    // nine, so chance alone does not fail the test.
    EXPECT_GT(seen.size(), 990u);
    random_shutdown();
}

TEST(Entropy, DrawsFromManyThreadsAtOnce)
{
    constexpr int threads = 4, draws = 200;
    // Sized before the threads start, so each thread appends to a vector of its own and
    // entropy_next is the one thing they share.
    std::vector<std::vector<uint32_t>> values(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&values, t] {
            for (int i = 0; i < draws; ++i)
                values[t].push_back(entropy_next());
        });
    // The values may be read only after every thread has been joined.
    for (std::thread& th : pool)
        th.join();
    std::set<uint32_t> seen;
    for (const auto& v : values)
        seen.insert(v.begin(), v.end());
    // 800 draws * 99 / 100 = 792, so at least 793 must be distinct. Threads that all received the
    // same sequence would leave about 200.
    EXPECT_GT(seen.size(), size_t(threads * draws) * 99 / 100);
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes)
{
    std::vector<uint8_t> a(50, 0), b(50, 0);
    ASSERT_EQ(random_bytes(a.data(), a.size()), 1);
    ASSERT_EQ(random_bytes(b.data(), b.size()), 1);
    EXPECT_NE(a, b);
    // Every byte position is written: over 16 fills, no position stays at its initial 0 each time.
    std::vector<int> nonzero(64, 0);
    for (int round = 0; round < 16; ++round) {
        std::vector<uint8_t> c(64, 0);
        ASSERT_EQ(random_bytes(c.data(), c.size()), 1);
        // A random byte is zero once in 256 times, so one that is zero in all 16 rounds was in
        // practice never written.
        for (size_t i = 0; i < c.size(); ++i)
            nonzero[i] += c[i] != 0;
    }
    for (size_t i = 0; i < nonzero.size(); ++i)
        EXPECT_GT(nonzero[i], 0) << i;
    // Asking for no bytes succeeds, even with a null buffer.
    EXPECT_EQ(random_bytes(nullptr, 0), 1);
}

} // namespace
