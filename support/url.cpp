/*
 * Converts bytes to and from percent and hexadecimal text, splits and resolves '/'-separated
 * paths, reads lines and takes http URLs apart. The two decoders share a digit reader and gather
 * their bytes in a string before a common helper turns them into a memory stream. URL parsing
 * matches one regular expression, checks the port as a number and then copies each captured range
 * into its own heap string. That compiled expression is the only state kept between calls.
 */
#include "support/url.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "support/ascii.h"
#include "support/regex.h"

namespace {

// Has no error result: a character that is no digit counts as 0, so "%4x" decodes to 4 * 16 + 0 =
// 64, which is '@'.
int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Both passes of url_encode rely on this one test. '+' and '%' must stay outside the set, because
// url_decode gives them a meaning of their own.
bool url_plain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// A new "r+b" stream holding `bytes`, at position 0 or at its end; null when memory runs out.
MemFile* stream_of(const std::string& bytes, bool at_end)
{
    MemFile* f = mem_open(nullptr, "r+b", 0);
    if (!f)
        return nullptr;
    // The bytes go in as a single element, so a result other than 1 means they were not all
    // stored.
    if (!bytes.empty() && mem_write(bytes.data(), bytes.size(), 1, f) != 1) {
        mem_free(f);
        return nullptr;
    }
    if (!at_end)
        mem_seek(f, 0, 0);
    return f;
}

} // namespace

char* url_encode(const void* bytes, size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Read as unsigned so that both halves of a byte index the digit table within 0 to 15: 0xE9
    // gives 14 and 9, written "%E9".
    const auto* in = static_cast<const unsigned char*>(bytes);
    size_t out_len = 0;
    // Sizes the block exactly, so the second pass writes without bounds checks: "a b" needs 1 + 3
    // + 1 bytes plus the NUL.
    for (size_t i = 0; i < length; ++i)
        out_len += url_plain(in[i]) ? 1 : 3;
    auto* out = static_cast<char*>(malloc(out_len + 1));
    if (!out)
        return nullptr;
    char* w = out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = in[i];
        if (url_plain(c)) {
            *w++ = char(c);
        } else {
            *w++ = '%';
            *w++ = digits[c >> 4];
            *w++ = digits[c & 15];
        }
    }
    *w = 0;
    return out;
}

MemFile* url_decode(const char* text)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        // The tests run left to right and stop at the terminator, so a text ending in "%4" is
        // never read past its end.
        if (p[0] == '%' && p[1] && p[2]) {
            out.push_back(char(hex_value(p[1]) * 16 + hex_value(p[2])));
            p += 3;
        } else {
            out.push_back(p[0] == '+' ? ' ' : char(p[0]));
            ++p;
        }
    }
    return stream_of(out, false);
}

char* path_directory(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return strdup("/");
    return strndup(path, size_t(slash - path) + 1);
}

char* path_file_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return strdup(name);
}

// The result ends in '/' before and after each segment, which the ".." step depends on. From
// "/a/b", "../c/d.txt" goes through "/a/b/" and "/a/" to "/a/c/".
char* path_resolve(const char* base, const char* relative)
{
    std::string result(base);
    if (result.empty() || result.back() != '/')
        result.push_back('/');
    std::string_view rest(relative);
    for (;;) {
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            break; // the last segment names a file and is not taken
        std::string_view segment = rest.substr(0, slash);
        std::string_view after = rest.substr(slash + 1);
        if (segment.empty()) {
            result = "/";
        } else if (segment == "..") {
            // Cut after the next-to-last '/'; the result never climbs above "/".
            size_t last = result.size() - 1;
            // For "/a/b/" the last '/' is at 4 and the search from 3 finds the one at 2, leaving
            // "/a/". The test for 0 keeps last - 1 from wrapping when the result is just "/".
            size_t prev = last == 0 ? std::string::npos : result.rfind('/', last - 1);
            result.resize(prev == std::string::npos ? 0 : prev + 1);
            if (result.empty())
                result = "/";
        } else if (segment == ".") {
            // skipped
        } else if (segment.back() == ':' && !after.empty() && after.front() == '/') {
            return nullptr; // a scheme such as "ftp://": not a path
        } else {
            result.append(segment);
            result.push_back('/');
        }
        rest = after;
    }
    return mem_copy_text(result);
}

char* file_getline(FILE* fp)
{
    std::string line;
    // Takes 49 characters and a NUL at a time, so a line of 120 characters plus LF arrives as 49,
    // 49 and 23.
    char piece[50];
    // The C library's line read in pieces: a piece that ends in LF ends the line.
    while (fgets(piece, sizeof piece, fp)) {
        size_t n = strlen(piece);
        line.append(piece, n);
        if (n > 0 && piece[n - 1] == '\n')
            break;
    }
    // Stripped only once the line is whole, because a CR and its LF can fall into different
    // pieces.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return mem_copy_text(line);
}

void path_to_backslashes(char* path)
{
    files_native_separators(path);
}

MemFile* hex_decode(const char* text)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    // Testing p[0] before p[1] stops at the terminator for odd lengths too: "4A6" yields the byte
    // 0x4A and drops the 6.
    for (; p[0] && p[1]; p += 2)
        out.push_back(char(hex_value(p[0]) * 16 + hex_value(p[1])));
    return stream_of(out, true);
}

namespace {

// The host accepts '-' inside its labels; the port group holds digits only.
constexpr char url_pattern[] =
    "^(http):\\/\\/((?:[\\w-]+\\.)*[\\w-]+)(?::(\\d*))?"
    "(?:\\/((?:[^\\?\\/]+\\/)*)?([^\\?\\/]+)?(?:\\?(.*))?)?$";

// The URL pattern is read once; the program is never changed afterwards, so threads share it.
const RegexProgram* url_program()
{
    // The first caller builds the program while other threads arriving here wait for it; it is
    // freed at process exit.
    static const std::unique_ptr<RegexProgram, void (*)(RegexProgram*)> program(
        regex_program_new(url_pattern, 0), regex_program_free);
    return program.get();
}

// An empty range yields the prefix alone, so a URL without folders gets the path "/".
char* copy_range(const char* text, const RegexGroup& g, const char* prefix = "")
{
    size_t pre = strlen(prefix);
    size_t n = g.subject_end - g.subject_start;
    auto* s = static_cast<char*>(malloc(pre + n + 1));
    if (!s)
        return nullptr;
    memcpy(s, prefix, pre);
    memcpy(s + pre, text + g.subject_start, n);
    s[pre + n] = 0;
    return s;
}

} // namespace

UrlParts* url_parse(const char* text)
{
    if (!text || ascii_ncasecmp(text, "http", 4) != 0)
        return nullptr;
    size_t len = strlen(text);
    if (len > REGEX_MAX_SUBJECT)
        return nullptr;
    RegexMatch* m = regex_program_match(url_program(), text, uint32_t(len));
    if (!m || !m->matched) {
        regex_match_free(m);
        return nullptr;
    }
    // These point into the match's own records, so the match must outlive the copies below. In
    // pattern order they are scheme, host, port, folders, file name and query.
    const RegexGroup* groups[6] = {};
    int found = 0;
    for (uint32_t i = 0; i < m->record_count && found < 6; ++i)
        if (m->records[i].kind == REGEX_RECORD_CAPTURE)
            groups[found++] = &m->records[i];
    uint32_t port = 80;
    bool valid = found == 6;
    if (valid && groups[2]->subject_end > groups[2]->subject_start) {
        uint64_t value = 0;
        // Stops as soon as the value passes 65535, so a long digit run cannot overflow: "99999999"
        // ends at 99999 and is refused.
        for (uint32_t i = groups[2]->subject_start; i < groups[2]->subject_end && value <= 65535; ++i)
            value = value * 10 + uint32_t(text[i] - '0');
        valid = value >= 1 && value <= 65535;
        port = uint32_t(value);
    }
    // Zeroed memory leaves the strings null until they are copied, so a half-filled record can go
    // to url_parts_free.
    UrlParts* parts = valid ? static_cast<UrlParts*>(calloc(1, sizeof(UrlParts))) : nullptr;
    if (parts) {
        parts->scheme = copy_range(text, *groups[0]);
        parts->host = copy_range(text, *groups[1]);
        parts->port = port;
        parts->path = copy_range(text, *groups[3], "/");
        parts->file_name = copy_range(text, *groups[4]);
        parts->query = copy_range(text, *groups[5]);
        if (!parts->scheme || !parts->host || !parts->path || !parts->file_name || !parts->query) {
            url_parts_free(parts);
            parts = nullptr;
        }
    }
    regex_match_free(m);
    return parts;
}

void url_parts_free(UrlParts* parts)
{
    if (!parts)
        return;
    free(parts->scheme);
    free(parts->host);
    free(parts->path);
    free(parts->file_name);
    free(parts->query);
    free(parts);
}
