#pragma once
// Sorted string maps: an array of key/value entries in the map's own key order, searched by
// binary search. A map owns its keys and its values; its three value functions free, copy and
// print them. No lock of its own: one thread at a time, or under the owner's lock.
#include <cstdint>

// Key order flags.
enum : uint8_t {
    MAP_CASE = 1,    // keys compared with case (else ASCII letters fold)
    MAP_NATURAL = 2, // runs of digits compared by numeric value
};

using MapValueFree = void (*)(void* value);
using MapValueCopy = void* (*)(void* value);
using MapValuePrint = void (*)(void* value);

struct MapEntry {
    char* key;   // heap copy, owned by the map
    void* value; // owned by the map, released through its free function
};

struct StringMap {
    uint8_t flags;            // MAP_CASE, MAP_NATURAL
    MapValueFree free_value;  // must be set on every map that ever holds an entry
    MapValueCopy copy_value;  // used only by map_copy; may be null on a map never copied
    MapValuePrint print_value; // used only by map_dump; may be null
    MapEntry** entries;       // sorted in the map's order; null while nothing was ever added
    uint32_t count;           // number of entries
};

// A new empty map, or null when memory runs out.
StringMap* map_new(MapValueFree free_value, MapValueCopy copy_value, MapValuePrint print_value,
                   uint8_t flags);
// Stores `value` under `key`; the map owns the value from now on, the caller keeps its key text.
// An entry with an equal key keeps its key text and gets the new value (the old one is released,
// unless it is the very value passed). When memory runs out the map is unchanged and the value
// is released through the free function.
void map_set(StringMap* map, const char* key, void* value);
// The entry whose key compares equal in the map's order (one whose text is also equal, when
// several tie in a natural order), or null. Valid until the entry is replaced or removed or the
// map is freed.
MapEntry* map_get(const StringMap* map, const char* key);
// Removes the entry with an equal key, releasing its value; nothing happens when there is none.
void map_remove(StringMap* map, const char* key);
// A deep copy with the same flags and functions, or null for a null map, when memory runs out,
// when a value cannot be copied, or when the map has entries and no copy function.
StringMap* map_copy(const StringMap* map);
// Prints every entry on standard output: "key:  ", the value through the print function, "\n".
void map_dump(const StringMap* map);
// Releases every value, key and entry and the map. Null is ignored.
void map_free(StringMap* map);

// Natural-order comparisons: negative, zero or positive as `a` sorts before, ties with or sorts
// after `b`. Runs of decimal digits compare by their value (leading zeros ignored, any length).
int strcmp_natural(const char* a, const char* b);
// The same without case (ASCII letters folded).
int stricmp_natural(const char* a, const char* b);
