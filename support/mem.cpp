/*
 * Builds text and bytes in a growable heap buffer with one position shared by reading and writing.
 * mem_putc, mem_printf and mem_write check that the stream is writable and then go through one
 * routine that grows the buffer, extends the size and moves the position, so a failed write leaves
 * the content as it was. Opening hands the buffer to the stream; a caller may take it out before
 * mem_close, while mem_free releases both. The character doubler is built on the same writes and
 * drops its half-made result when one of them fails.
 */
#include "support/mem.h"

#include "platform/files.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool mem_writable(const MemFile* f)
{
    return f && (f->mode & (MEM_MODE_WRITE | MEM_MODE_APPEND | MEM_MODE_PLUS));
}

// Writes len bytes at the position, growing the buffer when needed by half again its size (at
// least to the new end), so a stream written in many pieces is copied a few times only, and
// clears end-of-file. Fails without any change when the end would pass MEM_MAX_SIZE or memory
// runs out. The data may lie inside the stream's own buffer (copying part of a stream into
// itself), so it is found again after the buffer moved and copied with memmove.
bool mem_put_bytes(MemFile* f, const void* data, size_t len)
{
    if (len && !data)
        return false;
    uint64_t end = uint64_t(f->position) + len;
    if (end > MEM_MAX_SIZE)
        return false;
    const auto* src = static_cast<const uint8_t*>(data);
    uint64_t room = f->buffer && f->capacity > f->size ? f->capacity : f->size;
    if (end > room) {
        bool inside = f->buffer && src >= f->buffer && src < f->buffer + f->size;
        size_t offset = inside ? size_t(src - f->buffer) : 0;
        // Appending 1 byte at size 100 has end 101 and asks for 100 * 3 / 2 + 64 = 214, so the
        // next 113 bytes need no move; an empty stream gets at least 64.
        uint64_t want = std::max<uint64_t>(end, std::min<uint64_t>(
                                                    MEM_MAX_SIZE, uint64_t(f->size) * 3 / 2 + 64));
        auto* grown = static_cast<uint8_t*>(realloc(f->buffer, size_t(want)));
        if (!grown && want > end) {
            want = end;
            grown = static_cast<uint8_t*>(realloc(f->buffer, size_t(want)));
        }
        if (!grown)
            return false;
        f->buffer = grown;
        f->capacity = uint32_t(want);
        if (inside)
            src = grown + offset;
    }
    // Writing inside the content does not shorten it: 3 bytes at position 2 of 10 leave the size
    // at 10 and the position at 5.
    if (end > f->size)
        f->size = uint32_t(end);
    if (len)
        memmove(f->buffer + f->position, src, len);
    f->position = uint32_t(end);
    f->eof = 0;
    return true;
}


} // namespace

MemFile* mem_open(uint8_t* buffer, const char* mode, uint32_t size)
{
    if (!mode)
        return nullptr;
    uint8_t bits = 0;
    char access = 0;
    bool plus = false, kind = false;
    for (const char* p = mode; *p; ++p) {
        char c = *p;
        if ((c == 'r' || c == 'w' || c == 'a') && !access) {
            access = c;
            if (c == 'w')
                bits |= MEM_MODE_WRITE;
            else if (c == 'a')
                bits |= MEM_MODE_APPEND;
        } else if (c == '+' && !plus) {
            plus = true;
            bits |= MEM_MODE_PLUS;
        } else if ((c == 'b' || c == 't') && !kind) {
            kind = true;
            if (c == 'b')
                bits |= MEM_MODE_BINARY;
        }
    }
    if (!access)
        return nullptr;
    // The record is made before the buffer is touched, so a failed open leaves the buffer, even
    // under 'w', to the caller.
    auto* f = static_cast<MemFile*>(calloc(1, sizeof(MemFile)));
    if (!f)
        return nullptr;
    f->buffer = buffer;
    f->size = buffer ? size : 0;
    f->capacity = f->size;
    f->mode = bits;
    if (access == 'w') {
        free(f->buffer);
        f->buffer = nullptr;
        f->size = f->capacity = 0;
    } else if (access == 'a') {
        f->position = f->size;
    }
    return f;
}

int mem_putc(int c, MemFile* f)
{
    if (!mem_writable(f))
        return -1;
    uint8_t b = uint8_t(c);
    return mem_put_bytes(f, &b, 1) ? c : -1;
}

int mem_eof(const MemFile* f)
{
    return f ? f->eof : 1;
}

int mem_printf(MemFile* f, const char* format, ...)
{
    if (!mem_writable(f) || !format)
        return -1;
    va_list ap;
    va_start(ap, format);
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return -1;
    }
    auto* tmp = static_cast<char*>(malloc(size_t(n) + 1));
    if (!tmp) {
        va_end(ap2);
        return -1;
    }
    vsnprintf(tmp, size_t(n) + 1, format, ap2);
    va_end(ap2);
    // Only the n characters are stored, not the NUL. The text is complete in tmp before the buffer
    // can move, so a string argument may point into this stream's own content.
    bool ok = mem_put_bytes(f, tmp, size_t(n));
    free(tmp);
    return ok ? n : -1;
}

size_t mem_write(const void* data, size_t size, size_t count, MemFile* f)
{
    if (!mem_writable(f))
        return 0;
    // Dividing avoids a product that wraps and looks small. A size of 0 skips the test and writes
    // nothing, yet count is returned.
    if (size && count > MEM_MAX_SIZE / size)
        return 0;
    if (!mem_put_bytes(f, data, size * count))
        return 0;
    return count;
}

uint32_t mem_tell(const MemFile* f)
{
    return f ? f->position : 0;
}

int mem_seek(MemFile* f, int64_t offset, int origin)
{
    if (!f)
        return 1;
    f->eof = 0;
    int64_t size = f->size, pos;
    switch (origin) {
    case 0:
        pos = offset;
        break;
    case 1:
        // The position is at most 2^32, so clamping the offset first keeps the sum in range.
        if (offset > size)
            offset = size;
        else if (offset < -size)
            offset = -size;
        pos = int64_t(f->position) + offset;
        break;
    case 2:
        pos = offset > 0 ? size : size + offset;
        break;
    default:
        return 1;
    }
    if (pos < 0)
        pos = 0;
    if (pos > size)
        pos = size;
    f->position = uint32_t(pos);
    return 0;
}

int mem_close(MemFile* f)
{
    if (!f)
        return -1;
    free(f);
    return 0;
}

void mem_free(MemFile* f)
{
    if (!f)
        return;
    free(f->buffer);
    mem_close(f);
}

char* mem_getline(MemFile* f)
{
    if (!f || f->eof)
        return mem_copy_text(nullptr, 0);
    if (f->position >= f->size) {
        char* empty = mem_copy_text(nullptr, 0);
        // The flag tells the end from a blank line: after "a\n" the first call gives "a" with eof
        // 0, the second an empty string with eof 1.
        if (empty)
            f->eof = 1;
        return empty;
    }
    const uint8_t* start = f->buffer + f->position;
    size_t avail = f->size - f->position;
    auto* lf = static_cast<const uint8_t*>(memchr(start, '\n', avail));
    // taken is how far the position moves, len what is returned: "ab\r\r\n" gives taken 5 and len
    // 4, which the loop below brings down to 2.
    size_t taken = lf ? size_t(lf - start) + 1 : avail;
    size_t len = lf ? taken - 1 : avail;
    while (len > 0 && start[len - 1] == '\r')
        --len;
    char* line = mem_copy_text(start, len);
    if (line)
        f->position += uint32_t(taken);
    return line;
}

MemFile* mem_open_file(const char* path)
{
    FilesStamp stamp;
    FILE* fp = files_open_regular(path, &stamp);
    if (!fp)
        return nullptr;
    if (stamp.size > MEM_MAX_SIZE) {
        fclose(fp);
        return nullptr;
    }
    size_t len = size_t(stamp.size);
    uint8_t* buf = nullptr;
    if (len) {
        buf = static_cast<uint8_t*>(malloc(len));
        if (!buf || fread(buf, 1, len, fp) != len) {
            free(buf);
            fclose(fp);
            return nullptr;
        }
    }
    fclose(fp);
    MemFile* f = mem_open(buf, "r+b", uint32_t(len));
    // A failed mem_open has not taken the buffer over.
    if (!f)
        free(buf);
    return f;
}

int64_t file_size(FILE* fp)
{
    return files_stream_size(fp);
}

// Uses up the stream whether or not it succeeds, so the caller must not touch f again. The seek
// puts the NUL after all the content, wherever the position stood; a read-only stream refuses it
// and gives null.
char* mem_take_string(MemFile* f)
{
    if (!f)
        return nullptr;
    mem_seek(f, 0, 2);
    if (mem_putc(0, f) < 0) {
        mem_free(f);
        return nullptr;
    }
    auto* s = reinterpret_cast<char*>(f->buffer);
    mem_close(f);
    return s;
}

char* mem_copy_text(const void* bytes, size_t n)
{
    auto* s = static_cast<char*>(malloc(n + 1));
    if (!s)
        return nullptr;
    if (n)
        memcpy(s, bytes, n);
    s[n] = 0;
    return s;
}

namespace {

// Doubles every `character` of a byte range into a new stream.
MemFile* double_range(const uint8_t* bytes, uint32_t length, char character, uint8_t flags)
{
    MemFile* out = mem_open(nullptr, "r+b", 0);
    if (!out)
        return nullptr;
    const auto c = static_cast<uint8_t>(character);
    uint32_t copied = 0;
    bool good = true;
    for (uint32_t i = 0; i < length && good; ++i) {
        if (bytes[i] != c)
            continue;
        // The run up to and including the match goes out first, then the byte once more. For a'b
        // and the quote, i = 1 writes a' and then ', copied becomes 2, and b follows after the
        // loop, giving a''b.
        good = mem_write(bytes + copied, 1, i + 1 - copied, out) == i + 1 - copied &&
               mem_putc(c, out) != -1;
        copied = i + 1;
    }
    if (good && copied < length)
        good = mem_write(bytes + copied, 1, length - copied, out) == length - copied;
    // Tested before the NUL is added, because the NUL would make the size 1; with both flags an
    // empty source gives a blank and a NUL, size 2.
    if (good && (flags & DOUBLE_BLANK_IF_EMPTY) && out->size == 0)
        good = mem_putc(' ', out) != -1;
    if (good && (flags & DOUBLE_ADD_NUL))
        good = mem_putc(0, out) != -1;
    if (!good) {
        mem_free(out);
        return nullptr;
    }
    return out;
}

} // namespace

MemFile* mem_double_char(MemFile* source, char character, uint8_t flags)
{
    if (!source)
        return nullptr;
    return double_range(source->buffer, source->size, character, flags);
}

MemFile* text_double_char(const void* bytes, uint32_t length, char character, uint8_t flags)
{
    // A null range of length 0 is allowed and gives an empty result unless the flags add to it.
    if (!bytes && length)
        return nullptr;
    return double_range(static_cast<const uint8_t*>(bytes), length, character, flags);
}
