#pragma once
// Memory streams: a growable in-memory byte stream with a small stdio-like interface. It is the
// text builder and the error sink of the whole system: functions that can fail append complete
// English lines to a MemFile, and an empty stream after the call means nothing went wrong.
//
// The record and its buffer are separate: mem_close frees only the record. Whoever takes the
// buffer (and size) before closing owns it from then on and releases it with free().
#include <cstdint>
#include <string_view>
#include <cstdio>

enum : uint8_t {
    MEM_MODE_WRITE = 1,  // opened with 'w'
    MEM_MODE_APPEND = 2, // opened with 'a'
    MEM_MODE_PLUS = 4,   // opened with '+'
    MEM_MODE_BINARY = 8, // opened with 'b' (recorded only: there is no text translation)
};

struct MemFile {
    uint8_t* buffer;   // the content, `size` bytes from malloc (room for `capacity`), or null
    uint32_t size;     // number of content bytes
    uint32_t position; // offset of the next byte read or written, 0..size
    uint8_t mode;      // MEM_MODE_* bits
    uint8_t eof;       // 1 once a line read found nothing left
    uint32_t capacity; // bytes the buffer has room for; whoever puts another buffer in place sets
                       // it (a capacity below `size` is taken as `size`)
};

// Largest content a stream can hold; a write that would pass it fails and changes nothing.
constexpr uint64_t MEM_MAX_SIZE = 0xFFFFFFFFull;

// Opens a stream over `buffer` (used in place, or null with size 0). Mode: the first of
// 'r'/'w'/'a' sets the access, '+' makes 'r' writable, 'b'/'t' are noted. Returns null when the
// mode has no access letter or memory runs out. 'w' frees a given buffer and starts empty;
// 'a' starts at the end of the given content.
MemFile* mem_open(uint8_t* buffer, const char* mode, uint32_t size);
// Writes the low 8 bits of `c` at the position. Returns c, or -1 for a null or read-only stream
// or when the stream cannot grow.
int mem_putc(int c, MemFile* f);
// The end-of-file flag; 1 for a null stream.
int mem_eof(const MemFile* f);
// printf into the stream. Returns the number of bytes written, or -1 for a null or read-only
// stream or when the stream cannot grow (nothing is written then).
int mem_printf(MemFile* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes size * count bytes. Returns count, or 0 for a null or read-only stream or when the
// stream cannot grow (nothing is written then).
size_t mem_write(const void* data, size_t size, size_t count, MemFile* f);
// The position; 0 for a null stream.
uint32_t mem_tell(const MemFile* f);
// Moves the position (origin 0 start, 1 position, 2 end), clamped to 0..size; clears end-of-file.
// Returns 0, or 1 for a null stream or an unknown origin (the position then stays).
int mem_seek(MemFile* f, int64_t offset, int origin);
// Frees the record only. Returns 0, or -1 for a null stream.
int mem_close(MemFile* f);
// Frees the buffer and the record: the end of a stream whose content nobody takes. Null does
// nothing.
void mem_free(MemFile* f);

// A stream owned by one scope: freed with its content (mem_free) when the scope ends, unless it
// was released first. Made empty ("r+b") by default.
struct MemGuard {
    MemFile* f;
    MemGuard() : f(mem_open(nullptr, "r+b", 0)) {}
    explicit MemGuard(MemFile* stream) : f(stream) {}
    MemGuard(const MemGuard&) = delete;
    MemGuard& operator=(const MemGuard&) = delete;
    ~MemGuard() { mem_free(f); }
    // Hands the stream over to the caller; the guard then holds nothing.
    MemFile* release()
    {
        MemFile* out = f;
        f = nullptr;
        return out;
    }
};
// Reads one line (LF-terminated, trailing CRs removed). Returns a new heap string the caller
// frees: an empty string at the end, with end-of-file set on the call after the last line.
// Null only when memory runs out; the stream is then unchanged.
char* mem_getline(MemFile* f);
// Opens a regular file's whole content as a new "r+b" stream at position 0. Returns null when
// the path is not a regular file, cannot be read whole, or is larger than MEM_MAX_SIZE.
// An empty file gives an empty stream.
MemFile* mem_open_file(const char* path);
// The length of an open C library file stream, which is left where it stood; -1 on failure.
int64_t file_size(FILE* fp);

// A new heap string holding the n bytes at `bytes` and a terminating NUL (the caller frees it);
// null when memory runs out.
char* mem_copy_text(const void* bytes, size_t n);
// The same for a text (a C string converts: it must not be null).
inline char* mem_copy_text(std::string_view text)
{
    return mem_copy_text(text.data(), text.size());
}

// Convenience for callers that use a stream as a string builder: appends a NUL, hands the buffer
// over (the caller frees it) and closes the stream. Returns null for a null stream or no memory.
char* mem_take_string(MemFile* f);

enum : uint8_t {
    DOUBLE_BLANK_IF_EMPTY = 1, // write one blank (0x20) when the result would be empty
    DOUBLE_ADD_NUL = 2,        // append a NUL, counted in the result's size
};
// A new stream with the source's whole content, every byte equal to `character` written twice;
// positioned at its end. The source is not changed. Null for a null source or no memory.
MemFile* mem_double_char(MemFile* source, char character, uint8_t flags);
// The same over a caller's byte range (left untouched). The caller owns the result: it takes or
// frees the buffer and closes the stream.
MemFile* text_double_char(const void* bytes, uint32_t length, char character, uint8_t flags);
