#pragma once
// Case folding without locale: only the ASCII letters a-z fold to A-Z; every other byte,
// 128-255 included, compares as itself. Every comparison "without case" in the system uses these.
#include <cstddef>
#include <cstdint>

inline unsigned char ascii_upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

inline unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// strcmp without case: negative, zero or positive as `a` sorts before, with or after `b`.
inline int ascii_casecmp(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int d = int(ascii_upper(*x)) - int(ascii_upper(*y));
        if (d != 0 || *x == 0)
            return d;
    }
}

// strncmp without case over at most n bytes.
inline int ascii_ncasecmp(const char* a, const char* b, size_t n)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y) {
        int d = int(ascii_upper(*x)) - int(ascii_upper(*y));
        if (d != 0 || *x == 0)
            return d;
    }
    return 0;
}
