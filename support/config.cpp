/*
 * Turns indented text made of [section] and key=value lines into a tree of ConfigSection records
 * and answers lookups on it. config_load opens a file and passes it to config_parse, which has
 * config_split_line take each line apart and calls itself for a section that is indented deeper.
 * Sections of one level are linked through next, nested ones hang from children. The tree holds
 * its own copies of all text, so the stream can go once parsing is done. Lookups ignore ASCII case
 * and return the first match; config_free releases the tree.
 */
#include "support/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/ascii.h"

namespace {

enum class LineKind { Empty, Section, Key, Invalid };

// One configuration line taken apart; the views point into the line's own text.
struct ConfigLine {
    LineKind kind;
    uint32_t indent; // number of leading blanks (tabs do not count)
    const char* first;
    size_t first_len; // section name, or key
    const char* second;
    size_t second_len; // value of a key line
};

// Cuts the comment and the trailing blanks, tabs and CRs from `text` (in place) and takes the
// rest apart into a section line or a key line.
ConfigLine config_split_line(char* text, const char* comment)
{
    ConfigLine line{};
    if (comment && *comment) {
        // The comment mark counts wherever it first appears in the line, inside a value too.
        if (char* c = strstr(text, comment))
            *c = 0;
    }
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r'))
        --n;
    text[n] = 0;
    if (n == 0) {
        line.kind = LineKind::Empty;
        return line;
    }
    size_t indent = 0;
    // Only blanks count as indent. A line that starts with a tab has indent 0, and the tab becomes
    // part of its key.
    while (text[indent] == ' ')
        ++indent;
    line.indent = uint32_t(indent);
    char* p = text + indent;
    char* end = text + n;
    if (*p == '[') {
        // The name must have at least one character, so "[]" is invalid; whatever follows the
        // closing bracket is ignored.
        auto* close = static_cast<char*>(memchr(p + 1, ']', size_t(end - p - 1)));
        if (!close || close == p + 1) {
            line.kind = LineKind::Invalid;
            return line;
        }
        line.kind = LineKind::Section;
        line.first = p + 1;
        line.first_len = size_t(close - p - 1);
        return line;
    }
    line.kind = LineKind::Key;
    // Splits at the first '=', so a value may contain more of them: "  a = b=c" gives indent 2,
    // key "a" and value "b=c". A line without '=' is a key with an empty value.
    char* eq = strchr(p, '=');
    char* key_end = eq ? eq : end;
    while (key_end > p && key_end[-1] == ' ')
        --key_end;
    line.first = p;
    line.first_len = size_t(key_end - p);
    const char* value = eq ? eq + 1 : end;
    while (*value == ' ')
        ++value;
    line.second = value;
    line.second_len = size_t(end - value);
    return line;
}

ConfigSection* config_new_section(const char* name, size_t len, uint32_t depth)
{
    auto* s = static_cast<ConfigSection*>(calloc(1, sizeof(ConfigSection)));
    if (!s)
        return nullptr;
    s->name = mem_copy_text(name, len);
    if (!s->name) {
        free(s);
        return nullptr;
    }
    s->depth = depth;
    return s;
}

// The key arrays grow to the next power of two, so appending stays cheap without a capacity
// field in the record.
bool config_add_key(ConfigSection* s, const ConfigLine& line)
{
    uint32_t n = s->key_count;
    // True for counts 0, 4, 8, 16 and so on, exactly when the arrays are full: the first key makes
    // room for 4, the fifth for 8. Any code that changes key_count must keep to this pattern.
    if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
        size_t capacity = n ? size_t(n) * 2 : 4;
        auto* keys = static_cast<char**>(realloc(s->keys, capacity * sizeof(char*)));
        if (!keys)
            return false;
        // Stored at once, because realloc may already have released the old block; if growing the
        // values then fails, the section is still consistent and can be freed.
        s->keys = keys;
        auto* values = static_cast<char**>(realloc(s->values, capacity * sizeof(char*)));
        if (!values)
            return false;
        s->values = values;
    }
    char* key = mem_copy_text(line.first, line.first_len);
    char* value = mem_copy_text(line.second, line.second_len);
    if (!key || !value) {
        free(key);
        free(value);
        return false;
    }
    s->keys[n] = key;
    s->values[n] = value;
    s->key_count = n + 1;
    return true;
}

// Frees one record with its texts but not its children or siblings; config_free takes care of
// those.
void config_free_section(ConfigSection* s)
{
    for (uint32_t i = 0; i < s->key_count; ++i) {
        free(s->keys[i]);
        free(s->values[i]);
    }
    free(s->keys);
    free(s->values);
    free(s->name);
    free(s);
}

// Indents by one blank per depth, which is enough for config_parse to recognise the nesting. A
// section's own keys come before its children.
void config_dump_list(MemFile* out, const ConfigSection* s)
{
    for (; s; s = s->next) {
        int width = int(s->depth);
        mem_printf(out, "%*s[%s]\n", width, "", s->name);
        for (uint32_t i = 0; i < s->key_count; ++i)
            mem_printf(out, "%*s%s=%s\n", width, "", s->keys[i], s->values[i]);
        config_dump_list(out, s->children);
    }
}

// Reads like atoi: leading white space, an optional sign and decimal digits up to the first
// non-digit; a number beyond the 32-bit signed range saturates at its limit.
int32_t config_read_int(const char* v)
{
    while (*v == ' ' || (*v >= '\t' && *v <= '\r'))
        ++v;
    bool negative = false;
    if (*v == '+' || *v == '-')
        negative = *v++ == '-';
    const int64_t limit = negative ? int64_t(1) << 31 : (int64_t(1) << 31) - 1;
    int64_t n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        // Clamping after each digit keeps n small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the number is.
        n = n * 10 + (*v - '0');
        if (n > limit)
            n = limit;
    }
    return int32_t(negative ? -n : n);
}

} // namespace

// Reads one level and returns its first section. For "[a]", "  [b]", "[c]" the indented line
// starts a nested call with base 2; that call meets "[c]" at indent 0, puts the line back and
// returns b as child of a, and c becomes the sibling of a. Null stands for failure and also for
// input without sections.
ConfigSection* config_parse(MemFile* stream, const char* comment, uint32_t depth, uint32_t base)
{
    if (!stream)
        return nullptr;
    ConfigSection* first = nullptr;
    ConfigSection* last = nullptr;
    bool valid = true;
    for (;;) {
        // Remembered so that a line belonging to another level can be put back by seeking to its
        // start.
        uint32_t start = mem_tell(stream);
        char* text = mem_getline(stream);
        if (!text) {
            valid = false;
            break;
        }
        if (mem_eof(stream)) {
            free(text);
            break;
        }
        ConfigLine line = config_split_line(text, comment);
        if (line.kind == LineKind::Empty) {
            free(text);
            continue;
        }
        if (line.indent < base) {
            // The line belongs to an enclosing level (or, at the top, ends the reading).
            free(text);
            mem_seek(stream, start, 0);
            break;
        }
        if (line.kind == LineKind::Invalid) {
            free(text);
            valid = false;
            break;
        }
        if (line.kind == LineKind::Section && first && line.indent > base) {
            free(text);
            mem_seek(stream, start, 0);
            // The nested call reads the section line again and so has at least one section to
            // return; null can only mean failure here.
            ConfigSection* children = config_parse(stream, comment, depth + 1, line.indent);
            if (!children) {
                valid = false;
                break;
            }
            // A second nested level under the same section replaces the first one.
            config_free(last->children);
            last->children = children;
            continue;
        }
        bool ok;
        if (line.kind == LineKind::Section) {
            ConfigSection* s = config_new_section(line.first, line.first_len, depth);
            ok = s != nullptr;
            if (ok && !first) {
                first = s;
                // The first section fixes the indent of its level, so a top level that starts
                // indented works too.
                base = line.indent;
            } else if (ok) {
                last->next = s;
            }
            if (ok)
                last = s;
        } else {
            // A key line before any section is only possible at the top level.
            ok = last && config_add_key(last, line);
        }
        free(text);
        if (!ok) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        config_free(first);
        return nullptr;
    }
    return first;
}

ConfigSection* config_load(const char* path, const char* comment)
{
    MemFile* f = mem_open_file(path);
    if (!f)
        return nullptr;
    ConfigSection* tree = config_parse(f, comment, 0, 0);
    mem_free(f);
    return tree;
}

// Searches depth first: a section, then everything nested in it, then its next sibling. A nested
// match therefore comes before a later one on the same level.
ConfigSection* config_find_section(ConfigSection* start, const char* name)
{
    if (!name)
        return nullptr;
    for (ConfigSection* s = start; s; s = s->next) {
        if (ascii_casecmp(s->name, name) == 0)
            return s;
        if (ConfigSection* found = config_find_section(s->children, name))
            return found;
    }
    return nullptr;
}

const char* config_get(const ConfigSection* section, const char* key)
{
    if (!section || !key)
        return nullptr;
    for (uint32_t i = 0; i < section->key_count; ++i) {
        if (ascii_casecmp(section->keys[i], key) == 0)
            return section->values[i];
    }
    return nullptr;
}

uint32_t config_get_number(const ConfigSection* section, const char* key, uint32_t fallback,
                           uint32_t minimum, uint32_t maximum)
{
    // A missing section gives the minimum, whereas a missing key gives the fallback, which is
    // still brought into the range.
    if (!section)
        return minimum;
    const char* v = config_get(section, key);
    uint32_t n;
    if (!v)
        n = fallback;
    else if (ascii_casecmp(v, "INF") == 0)
        n = 0xFFFFFFFFu;
    else
        n = uint32_t(config_read_int(v));
    if (n < minimum)
        n = minimum;
    if (n > maximum)
        n = maximum;
    return n;
}

// The caller owns the returned copy and frees it; a missing section or key yields an empty text,
// not null.
char* config_get_string(const ConfigSection* section, const char* key)
{
    const char* v = config_get(section, key);
    return v ? mem_copy_text(v, strlen(v)) : mem_copy_text("", 0);
}

void config_dump_to(MemFile* out, const ConfigSection* first)
{
    config_dump_list(out, first);
}

void config_dump(const ConfigSection* first)
{
    // The text is collected in memory first and then written to stdout in one piece.
    MemFile* out = mem_open(nullptr, "r+b", 0);
    if (!out)
        return;
    config_dump_list(out, first);
    if (out->size)
        fwrite(out->buffer, 1, out->size, stdout);
    fflush(stdout);
    mem_free(out);
}

void config_free(ConfigSection* first)
{
    while (first) {
        // Read before the record is freed. Siblings are handled by the loop and only children by
        // recursion, so the stack grows with the nesting, not with the number of sections.
        ConfigSection* next = first->next;
        config_free(first->children);
        config_free_section(first);
        first = next;
    }
}
