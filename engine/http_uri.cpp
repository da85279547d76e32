/*
 * Turns the URI text of a request into the form that file lookup works on, in two separate steps.
 * http_rebuild_uri decodes the path, filters it byte by byte and escapes what is left over in the
 * query. http_canonical_uri resolves empty, '.' and '..' segments and refuses a path that climbs
 * above the root; resolve runs it before aliases and folders are looked at. Neither keeps state
 * between calls.
 */
#include "engine/http.h"

#include "engine/http_internal.h"
#include "support/ascii.h"
#include "support/mem.h"
#include "support/url.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

using namespace http_internal;

namespace {

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A byte outside this set is dropped, not escaped: "a*b" becomes "ab". Separators are handled
// before this test.
bool path_byte_kept(unsigned char c)
{
    return c == ' ' || c == '.' || is_digit(c) || is_letter(c) || c == '_' || c == '~';
}

// '%' is kept so that escapes already present pass through: "%20" stays "%20" and does not become
// "%2520".
bool query_byte_kept(unsigned char c)
{
    return c == '%' || c == '&' || c == '*' || c == '+' || c == '-' || c == '.' || is_digit(c) ||
           c == '=' || is_letter(c) || c == '_';
}

// Drops the device names (con, com<x>, lpt<x>) at position i of the path, each with the
// separators that follow it, for as long as one is found there.
void skip_device_names(std::string_view path, size_t& i)
{
    for (;;) {
        // Also keeps the three-byte comparisons inside the view, which has no terminator of its
        // own.
        if (path.size() - i < 3)
            return;
        std::string_view three = path.substr(i, 3);
        bool at_end = path.size() - i == 3;
        unsigned char next = at_end ? 0 : path[i + 3];
        size_t drop = 0;
        if (ascii_ncasecmp(three.data(), "con", 3) == 0) {
            if (at_end || !(next == '_' || next == '~' || is_digit(next) || is_letter(next)))
                drop = 3;
        } else if (ascii_ncasecmp(three.data(), "com", 3) == 0 ||
                   ascii_ncasecmp(three.data(), "lpt", 3) == 0) {
            // "com1/x" loses four bytes and then the separator, leaving "x"; "comb" and "com.txt"
            // stay.
            if (at_end)
                drop = 3;
            else if (!(next == '_' || next == '~' || next == '.' || is_letter(next)))
                drop = 4;
        }
        if (drop == 0)
            return;
        i += drop;
        while (i < path.size() && is_separator(path[i]))
            ++i;
    }
}

} // namespace

std::string http_rebuild_uri(const char* received)
{
    std::string out = "/";
    MemFile* decoded = url_decode(received ? received : "");
    std::string_view d;
    if (decoded && decoded->buffer)
        d = std::string_view(reinterpret_cast<const char*>(decoded->buffer), decoded->size);
    std::string_view path = d.substr(0, d.find('?'));

    size_t i = 0;
    // A leading separator writes its own '/' in the loop, so the preset one is cleared to avoid
    // "//".
    if (path.empty() || !is_separator(path[0]))
        skip_device_names(path, i);
    else
        out.clear();
    while (i < path.size()) {
        unsigned char c = path[i];
        if (is_separator(char(c))) {
            while (i < path.size() && is_separator(path[i]))
                ++i;
            out += '/';
            skip_device_names(path, i);
            continue;
        }
        if (path_byte_kept(c))
            out += char(c);
        ++i;
    }
    // `path` points into this buffer, so it is freed only after the loop.
    stream_free(decoded);

    // The query comes from the received text, not the decoded one, so an escaped '&' is not
    // mistaken for a delimiter.
    if (const char* q = received ? strchr(received, '?') : nullptr) {
        out += '?';
        for (const char* p = q + 1; *p; ++p) {
            unsigned char c = *p;
            if (query_byte_kept(c)) {
                out += char(c);
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
    }
    return out;
}

// Returns false and leaves `uri` unchanged when '..' has no segment to remove. "/a/../b/?x"
// becomes "/b/?x".
bool http_canonical_uri(std::string& uri)
{
    size_t q = uri.find('?');
    std::string_view path = std::string_view(uri).substr(0, q);
    std::vector<std::string_view> kept;
    bool folder = false; // the path names a folder: it ends in '/', '.' or '..'
    size_t i = 0;
    // `<=` lets a trailing '/' yield one last empty segment, which marks the path as a folder.
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(i, end - i);
        i = end + 1;
        if (segment.empty() || segment == ".") {
            folder = true;
        } else if (segment == "..") {
            if (kept.empty())
                return false;
            kept.pop_back();
            folder = true;
        } else {
            kept.push_back(segment);
            folder = false;
        }
    }
    std::string out = "/";
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0)
            out += '/';
        out += kept[k];
    }
    if (folder && !kept.empty())
        out += '/';
    if (q != std::string::npos)
        out.append(uri, q, std::string::npos);
    // The kept segments are views into `uri`, so it is replaced only once `out` is complete.
    uri = std::move(out);
    return true;
}
