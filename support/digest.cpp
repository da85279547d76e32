/*
 * Turns bytes into Base64 text or an MD5 digest, and draws random values from two separate
 * sources. The encoder and the digest keep nothing between calls and hand the caller a malloc
 * block. entropy_next folds clock readings into one process-wide state under a mutex; entropy_stir
 * seeds that state and then draws through the same function. random_bytes does not touch that
 * state and takes its output from OpenSSL.
 */
#include "support/digest.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <openssl/rand.h>

#include "platform/clock.h"

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has to stay a multiple of 4: on_line grows by whole groups and is tested for equality. One line
// holds 19 groups, which is 57 input bytes.
constexpr size_t base64_line = 76;

// MD5 (RFC 1321): the per-round shift amounts and the sine-derived constants.
constexpr uint32_t md5_shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
    14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
constexpr uint32_t md5_sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Folds one 64-byte block into state, which carries the result from block to block, so the blocks
// must be passed in message order.
void md5_block(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    // Building the words byte by byte gives little-endian values on any processor and asks no
    // alignment of block: bytes 01 02 03 04 become 0x04030201.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each run of 16 steps has its own mixing function and its own walk through the words: g
        // starts 0, 1, 2 in the first run, 1, 6, 11 in the second, 5, 8, 11 in the third and 0, 7,
        // 14 in the last.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t rotated = std::rotl(a + f + md5_sine[i] + m[g], int(md5_shift[i]));
        // The order of these moves matters: each word takes its neighbour's old value, and b
        // changes last because c needs it first.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The result is added to the incoming state, wrapping modulo 2^32, so every earlier block
    // still counts.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// The generator's process-wide state; every access holds entropy_lock.
struct EntropyState {
    uint32_t a = 0, b = 0; // the mixing words
    uint32_t c = 0;        // mode word: non-zero after stirring until a kind-3 step clears it
    uint32_t e = 0;        // the multiplier chain
};
EntropyState entropy_state;
std::mutex entropy_lock;

uint32_t clock_word()
{
    return uint32_t(clock_ms());
}

// One step of the generator on `x`, chosen by the low bits of `sel`; returns the new `x`.
// A kind-3 step ends the mode (c = 0) and leaves `x`.
uint32_t entropy_step(uint32_t x, uint32_t other, uint32_t sel, uint32_t t, uint32_t& c)
{
    // The low bits of sel serve twice: 9 picks case 1 and rotates right by 9, while case 0 can
    // only rotate by 0, 8, 16 or 24.
    int k = int(sel & 31);
    switch (sel & 7) {
    case 0:
        return x ^ std::rotl(t, k);
    case 1:
        return x ^ std::rotr(t, k);
    case 2:
        return t ^ x ^ other;
    case 3:
        c = 0;
        return x;
    case 4:
        return ~t ^ x ^ ~other;
    case 5:
        return t + x + other;
    case 6:
        return x - t - other;
    default:
        return t * x * other;
    }
}

} // namespace

char* base64_encode(const void* bytes, uint32_t length, const char* break_text)
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t break_len = break_text ? strlen(break_text) : 0;
    size_t groups = (size_t(length) + 2) / 3;
    // Counts the breaks between full lines, leaving none after the last group: 57 bytes make 19
    // groups and 0 breaks, 58 bytes make 20 groups and 1 break. It must agree with the on_line
    // test below, or the writes overrun the buffer.
    size_t breaks = groups == 0 ? 0 : (groups - 1) / (base64_line / 4);
    auto* out = static_cast<char*>(malloc(groups * 4 + breaks * break_len + 1));
    if (!out)
        return nullptr;
    char* w = out;
    size_t on_line = 0;
    for (size_t i = 0; i < length; i += 3) {
        if (on_line == base64_line) {
            memcpy(w, break_text, break_len);
            w += break_len;
            on_line = 0;
        }
        size_t n = length - i < 3 ? length - i : 3;
        // The group is packed from the top of 24 bits with missing bytes as zero. A lone 0x4D
        // gives the indexes 19 and 16, hence "TQ==".
        uint32_t v = uint32_t(in[i]) << 16;
        if (n > 1)
            v |= uint32_t(in[i + 1]) << 8;
        if (n > 2)
            v |= in[i + 2];
        w[0] = base64_alphabet[(v >> 18) & 63];
        w[1] = base64_alphabet[(v >> 12) & 63];
        w[2] = n > 1 ? base64_alphabet[(v >> 6) & 63] : '=';
        w[3] = n > 2 ? base64_alphabet[v & 63] : '=';
        w += 4;
        on_line += 4;
    }
    *w = 0;
    return out;
}

uint8_t* md5_digest(const void* bytes, uint32_t length)
{
    auto* digest = static_cast<uint8_t*>(malloc(16));
    if (!digest)
        return nullptr;
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    size_t full = length / 64 * 64;
    for (size_t i = 0; i < full; i += 64)
        md5_block(state, in + i);
    // The padding: 0x80, zeros up to 56 modulo 64, then the length in bits (64-bit, little-endian).
    uint8_t tail[128] = {};
    size_t rest = length - full;
    // With length 0 this test also keeps a null input pointer away from memcpy.
    if (rest)
        memcpy(tail, in + full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 free places: a rest of 55 just fits one block, a
    // rest of 56 needs a second.
    size_t tail_len = rest < 56 ? 64 : 128;
    // Widened before multiplying, since the bit count of 2^29 bytes or more no longer fits 32
    // bits.
    uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t i = 0; i < tail_len; i += 64)
        md5_block(state, tail + i);
    for (int i = 0; i < 16; ++i)
        digest[i] = uint8_t(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

void cpu_timestamp(uint64_t* out)
{
    *out = clock_cycles();
}

void entropy_stir()
{
    clock_sleep_ms(5);
    {
        // The lock covers only the update, so other threads are not held up during the sleeps.
        std::lock_guard<std::mutex> guard(entropy_lock);
        entropy_state.e += clock_word();
    }
    clock_sleep_ms(5);
    {
        std::lock_guard<std::mutex> guard(entropy_lock);
        entropy_state.c ^= clock_word();
    }
    // The lock must be free by now: entropy_next takes it itself, and std::mutex cannot be locked
    // twice by one thread.
    for (int i = 0; i < 16; ++i)
        entropy_next();
}

uint32_t entropy_next()
{
    // The clocks are read into locals before the lock is taken; only the shared state needs
    // guarding.
    uint64_t cycles = 0;
    cpu_timestamp(&cycles);
    uint32_t t = uint32_t(cycles);
    uint32_t s = uint32_t(time(nullptr));
    uint32_t k = clock_word();
    std::lock_guard<std::mutex> guard(entropy_lock);
    EntropyState& st = entropy_state;
    uint32_t r = 0;
    uint32_t mask = 0x80000000u;
    for (int i = 0; i < 32; ++i) {
        r = (r ^ t ^ k) + (k + mask - s);
        // A zero e stays zero here, so this chain adds nothing to r until entropy_stir has added a
        // clock reading.
        st.e *= 206510777u;
        r += st.e;
        mask >>= 1;
        st.a ^= r;
        st.b ^= st.a;
        st.b += mask;
        // Nothing in this function makes c non-zero again, so once a step has cleared it, later
        // passes and calls take only the second branch until the next stir.
        if (st.c != 0) {
            st.a = entropy_step(st.a, st.b, st.b, t, st.c);
            r += st.b;
            k += st.a;
            t = t ^ k ^ ~s;
        }
        // Not an else: a step that ends the mode above lets this one run in the same pass.
        if (st.c == 0) {
            st.b = entropy_step(st.b, st.a, st.a, t, st.c);
            r -= st.a;
            k -= st.b;
            t = t ^ ~k ^ s;
        }
    }
    return r;
}

void random_shutdown()
{
}

int random_bytes(void* buffer, size_t length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // RAND_bytes takes its count as an int, so longer requests go in pieces of at most
        // INT_MAX. A length of 0 skips the loop and returns 1.
        int n = length > size_t(INT_MAX) ? INT_MAX : int(length);
        if (RAND_bytes(p, n) != 1)
            return 0;
        p += n;
        length -= size_t(n);
    }
    return 1;
}
