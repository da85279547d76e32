#pragma once
// URL, path and text helpers: percent-encoding and decoding, '/'-separated path splitting and
// resolution, reading a line of any length from a C library stream, the native separator form
// of a path, decoding of hexadecimal digit pairs, and taking an absolute http URL apart.
//
// Every string returned is a new heap block (malloc) that the caller frees with free(); every
// stream returned belongs to the caller (free its buffer, then mem_close it). A null result
// means memory ran out unless the function says otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/mem.h"

// The bytes with every byte other than 'A'-'Z', 'a'-'z', '0'-'9', '*', '-', '.' and '_' written
// as '%' and two upper-case hexadecimal digits. A length of 0 gives an empty string.
char* url_encode(const void* bytes, size_t length);

// Decodes a NUL-terminated URL text: '%' followed by two more characters becomes one byte (each
// character counting as its hexadecimal value, any other character as 0), '+' becomes a blank,
// every other byte is copied. A '%' with fewer than two characters after it stays as it is.
// The result holds the decoded bytes without a terminating NUL, positioned at 0.
MemFile* url_decode(const char* text);

// The path up to and including its last '/'; "/" when the path holds no '/'.
char* path_directory(const char* path);

// The part of the path after its last '/'; the whole path when it holds none.
char* path_file_name(const char* path);

// The folder (ending in '/') that `relative` leads to from the folder `base`. Segments up to a
// '/' are walked: an empty one (a leading '/' or "//") restarts at "/", ".." goes up one folder
// but never above "/", "." is skipped, others are appended; the last segment (after the last
// '/') is not taken. A base without a trailing '/' is taken as if it had one.
// Returns null when `relative` holds a scheme (a segment ending in ':' followed by "//").
char* path_resolve(const char* base, const char* relative);

// The next line of `fp` without its line end (every trailing LF and CR removed); an empty string
// at the end of the file, for an empty line, and for a read error before any byte. A read error
// later in the line ends the line with what was read.
char* file_getline(FILE* fp);

// Turns the '/' separators of a path into the native separator, in place. On a system whose
// native separator is '/' the path is left as it is.
void path_to_backslashes(char* path);

// Decodes a text of hexadecimal digit pairs, one byte per pair (any character other than a
// hexadecimal digit counts as 0; a last character without a partner is ignored). The result
// is positioned at its end; null when the stream cannot be made.
MemFile* hex_decode(const char* text);

// An absolute http URL taken apart. Every string is a heap string; absent parts are "".
struct UrlParts {
    char* scheme;    // "http"
    char* host;      // letters, digits, '_' and '-' in dot-separated labels
    uint32_t port;   // 80 when the URL names none
    char* path;      // "/" followed by the folders, each with its '/'
    char* file_name; // the part after the last folder, up to '?'
    char* query;     // the text after '?'
};

// Takes apart "http://host[:port][/folders/file][?query]" (scheme in lower case). Returns a new
// record (url_parts_free), or null when the text is no such URL, its port is outside 1..65535 or
// memory runs out.
UrlParts* url_parse(const char* text);

// Frees the strings and the record; null is accepted.
void url_parts_free(UrlParts* parts);
