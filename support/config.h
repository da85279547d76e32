#pragma once
// Tree-style configuration files: section names in square brackets, nested by indentation, each
// section holding "key = value" lines, with comments cut from a marker ("//") to the end of the
// line. A tree is made by config_load, read by the lookups and freed by config_free; it is never
// changed in place.
#include <cstdint>

#include "support/mem.h"

// One section of a file. A tree is the list of its top-level sections, handed around as its
// first section; every string and section in it belongs to the tree.
struct ConfigSection {
    char* name;              // the text between the brackets, exactly as written
    uint32_t depth;          // 0 for a top-level section, one more per level of nesting
    char** keys;             // the section's keys in file order
    char** values;           // the value of each key; "" for a key line without '='
    uint32_t key_count;      // number of key lines
    ConfigSection* children; // first section of the nested level, or null
    ConfigSection* next;     // following section of the same level, or null
};

// Loads the whole file at `path`. Returns the first top-level section, or null when the file
// cannot be opened, its text is not valid (a section line without ']', an empty section name, a
// key line before the first section, no memory) or it holds no section. The caller frees the
// tree with config_free.
ConfigSection* config_load(const char* path, const char* comment);

// Parses one nesting level from `stream`, which stands at the start of a line; nested levels are
// parsed by recursion. Called with depth 0 and base indentation 0 it reads a whole configuration
// text, exactly as config_load does for a file. Returns the level's first section, or null when
// the text is not valid or the level holds no section. A line indented less than the level's
// indentation ends the level; the stream is left at that line's start.
ConfigSection* config_parse(MemFile* stream, const char* comment, uint32_t depth, uint32_t base);

// The first section named `name` (without case), searched from `start` on: the section, its
// whole subtree, then each following sibling with its subtree. Sections before `start` and its
// parents are never visited. Null when none (or `start` is null).
ConfigSection* config_find_section(ConfigSection* start, const char* name);

// The value of the first key of `section` equal to `key` without case, owned by the tree; null
// when there is none or the section is null.
const char* config_get(const ConfigSection* section, const char* key);

// A number from `section`: a null section gives `minimum`; an absent key gives `fallback`;
// "INF" in any case gives 4294967295; any other value is read as leading white space, an optional
// sign and decimal digits (up to the first non-digit, none giving 0) as a 32-bit signed number
// saturating at its limits, then taken as unsigned. The result is clamped to minimum..maximum.
uint32_t config_get_number(const ConfigSection* section, const char* key, uint32_t fallback,
                           uint32_t minimum, uint32_t maximum);

// A new heap copy of the value, or a new empty string when the key is absent or the section
// null. The caller frees it. Null only when memory runs out.
char* config_get_string(const ConfigSection* section, const char* key);

// Prints the list starting at `first`, with everything under it, on the process's standard
// output; see config_dump_to for the form.
void config_dump(const ConfigSection* first);

// Writes the dump of the list starting at `first` into `out`: each section as its name in
// brackets, then its keys as "key=value", all indented by one blank per level of depth, then its
// children, then the next section. Reading the dump back gives the same tree.
void config_dump_to(MemFile* out, const ConfigSection* first);

// Frees every section of the list starting at `first` with its children, names, keys and values.
void config_free(ConfigSection* first);
