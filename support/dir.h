#pragma once
// Directory listings: one folder read into memory, a record for the folder itself and one per
// item in it (attributes, size and three UTC times), sorted by name in natural order without
// case. Calling order: dir_new, dir_set_path, dir_read once, read the fields, dir_free.
#include <cstdint>

// A broken-down UTC time, field for field in the order of the C library's broken-down time.
struct DirTime {
    int32_t sec;   // 0-59
    int32_t min;   // 0-59
    int32_t hour;  // 0-23
    int32_t mday;  // 1-31
    int32_t mon;   // 0-11
    int32_t year;  // years since 1900
    int32_t wday;  // 0 for Sunday
    int32_t yday;  // always 0
    int32_t isdst; // always 0
};

// Attribute bits of an entry.
constexpr uint32_t DIR_READABLE = 1;  // always set
constexpr uint32_t DIR_WRITABLE = 2;  // unless the item is read-only (its owner may not write it)
constexpr uint32_t DIR_HIDDEN = 4;    // the name starts with '.'
constexpr uint32_t DIR_SYSTEM = 8;    // never set here
constexpr uint32_t DIR_ARCHIVE = 16;  // never set here
constexpr uint32_t DIR_DIRECTORY = 32;

struct DirEntry {
    char* name;             // the item's name; "" for the folder's own entry
    char* full_path;        // the listing's path followed by the name
    uint32_t attributes;    // DIR_* bits
    uint32_t size;          // the low 32 bits of the size in bytes; 0 for a folder
    uint8_t created_valid;  // 1 when `created` holds a value
    uint8_t accessed_valid; // 1 when `accessed` holds a value
    uint8_t modified_valid; // 1 when `modified` holds a value
    DirTime created;
    DirTime accessed;
    DirTime modified;
};

struct DirListing {
    char* path;           // the folder, ending in the separator (see dir_set_path)
    DirEntry own;         // the folder itself: empty name, the path, its attributes; no size or times
    DirEntry* entries;    // every item of the folder, "." and ".." included, sorted
    uint32_t entry_count;
};

// A new empty listing, or null when memory runs out.
DirListing* dir_new();

// Stores a copy of `path`, with a '/' appended unless it is empty or already ends in '/', in
// the native separator form. Returns 1, or 0 when memory runs out (the listing keeps its path).
int dir_set_path(DirListing* listing, const char* path);

// Reads the folder. Returns 0 for a null listing, an empty path or a path that cannot be looked
// up; otherwise 1, also when the folder is empty or cannot be searched (then without entries).
int dir_read(DirListing* listing);

// Frees the listing with every string in it; null is accepted.
void dir_free(DirListing* listing);

// The listing order: names in natural order without case, names that tie there in byte order.
int dir_compare_entries(const DirEntry* a, const DirEntry* b);
