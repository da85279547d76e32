/*
 * Keeps string keys with opaque values in an array of entry pointers, sorted by the one comparison
 * the map's flags pick. Lookups, stores and removals start with a binary search; where it reports
 * a tie, a second scan looks for the neighbour whose text is equal, because under a natural order
 * "a7" and "a07" tie yet stay separate entries. Insertion makes room at the index it is given, so
 * the array is never sorted again. The flags must not change once entries exist, since the search
 * relies on the order they gave.
 */
#include "support/map.h"

#include "support/ascii.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Compares the digit runs at *a and *b by magnitude and moves both past their runs.
int compare_digit_runs(const unsigned char*& a, const unsigned char*& b)
{
    // Leading zeros carry no value: "007" and "7" both come down to "7", while "0" and "000"
    // become empty runs that tie.
    while (*a == '0')
        ++a;
    while (*b == '0')
        ++b;
    const unsigned char* a_start = a;
    const unsigned char* b_start = b;
    while (is_digit(*a))
        ++a;
    while (is_digit(*b))
        ++b;
    size_t a_len = size_t(a - a_start), b_len = size_t(b - b_start);
    // With the zeros gone a longer run is the larger number: "10" beats "9" by length 2 against 1.
    // No number is ever built, so a run of any length cannot overflow.
    if (a_len != b_len)
        return a_len < b_len ? -1 : 1;
    int d = std::memcmp(a_start, b_start, a_len);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int natural_compare(const char* first, const char* second, bool fold)
{
    const auto* a = reinterpret_cast<const unsigned char*>(first);
    const auto* b = reinterpret_cast<const unsigned char*>(second);
    for (;;) {
        unsigned char x = fold ? ascii_upper(*a) : *a;
        unsigned char y = fold ? ascii_upper(*b) : *b;
        // The end of either text decides: a shorter text that ties so far sorts first, and two
        // that end together give 0.
        if (x == 0 || y == 0)
            return int(x) - int(y);
        if (is_digit(x) && is_digit(y)) {
            int d = compare_digit_runs(a, b);
            if (d != 0)
                return d;
            // Both pointers already stand past their runs; stepping them again would skip a
            // character or pass the terminating NUL.
            continue;
        }
        if (x != y)
            return int(x) - int(y);
        ++a;
        ++b;
    }
}

int map_compare(uint8_t flags, const char* a, const char* b)
{
    switch (flags & (MAP_CASE | MAP_NATURAL)) {
    case 0:
        return ascii_casecmp(a, b);
    case MAP_CASE:
        return std::strcmp(a, b);
    case MAP_NATURAL:
        return stricmp_natural(a, b);
    default:
        return strcmp_natural(a, b);
    }
}

// Ignores MAP_NATURAL: digits count as text here, so "a07" and "a7" can tie in map_compare but are
// not equal.
bool map_equal(uint8_t flags, const char* a, const char* b)
{
    return (flags & MAP_CASE) ? std::strcmp(a, b) == 0 : ascii_casecmp(a, b) == 0;
}

struct Found {
    uint32_t index; // the tied entry, or where the key would be inserted
    bool tie;       // an entry at index compares equal in the map's order
};

// Binary search: with n entries left from lo, probe lo + n/2.
Found map_search(const StringMap* map, const char* key)
{
    // The range still open is lo to lo + n - 1. With 5 entries the first probe is 2; a larger key
    // leaves lo = 3 and n = 5 - 2 - 1 = 2, a smaller one lo = 0 and n = 2. When n reaches 0, lo is
    // the place that keeps the order.
    uint32_t lo = 0, n = map->count;
    while (n > 0) {
        uint32_t probe = lo + n / 2;
        int d = map_compare(map->flags, key, map->entries[probe]->key);
        if (d == 0)
            return {probe, true};
        if (d > 0) {
            lo = probe + 1;
            n = n - n / 2 - 1;
        } else {
            n = n / 2;
        }
    }
    return {lo, false};
}

// Among the entries that tie with `key` around a tied index (keys that differ only in leading
// zeros under a natural order), the one whose text is equal by the map's equality; else -1.
int64_t map_find_equal(const StringMap* map, const char* key, uint32_t tied)
{
    // Tied entries stand side by side, so each scan can stop at the first that does not tie. The
    // signed index lets the walk pass below 0 and end.
    for (int64_t i = tied; i >= 0 && map_compare(map->flags, key, map->entries[i]->key) == 0; --i)
        if (map_equal(map->flags, key, map->entries[i]->key))
            return i;
    for (uint32_t i = tied + 1; i < map->count && map_compare(map->flags, key, map->entries[i]->key) == 0; ++i)
        if (map_equal(map->flags, key, map->entries[i]->key))
            return i;
    return -1;
}

void release_value(const StringMap* map, void* value)
{
    if (value && map->free_value)
        map->free_value(value);
}

void free_entry(const StringMap* map, MapEntry* e)
{
    release_value(map, e->value);
    std::free(e->key);
    std::free(e);
}

// Inserts a new entry at `index`. False (and nothing changed) when memory runs out.
bool map_insert(StringMap* map, uint32_t index, const char* key, void* value)
{
    // One more entry would wrap the 32-bit count to 0.
    if (map->count == UINT32_MAX)
        return false;
    auto* e = static_cast<MapEntry*>(std::malloc(sizeof(MapEntry)));
    char* copy = strdup(key);
    if (!e || !copy) {
        std::free(e);
        std::free(copy);
        return false;
    }
    // The array holds exactly `count` slots; it grows by one on every insertion.
    auto* grown = static_cast<MapEntry**>(
        std::realloc(map->entries, (size_t(map->count) + 1) * sizeof(MapEntry*)));
    if (!grown) {
        std::free(e);
        std::free(copy);
        return false;
    }
    map->entries = grown;
    std::memmove(grown + index + 1, grown + index, (map->count - index) * sizeof(MapEntry*));
    e->key = copy;
    e->value = value;
    grown[index] = e;
    ++map->count;
    return true;
}

} // namespace

int strcmp_natural(const char* a, const char* b)
{
    return natural_compare(a, b, false);
}

int stricmp_natural(const char* a, const char* b)
{
    return natural_compare(a, b, true);
}

StringMap* map_new(MapValueFree free_value, MapValueCopy copy_value, MapValuePrint print_value,
                   uint8_t flags)
{
    auto* map = static_cast<StringMap*>(std::calloc(1, sizeof(StringMap)));
    if (!map)
        return nullptr;
    map->flags = flags;
    map->free_value = free_value;
    map->copy_value = copy_value;
    map->print_value = print_value;
    return map;
}

void map_set(StringMap* map, const char* key, void* value)
{
    if (!map || !key)
        return;
    Found f = map_search(map, key);
    if (f.tie) {
        int64_t i = map_find_equal(map, key, f.index);
        if (i >= 0) {
            MapEntry* e = map->entries[i];
            if (e->value != value) {
                release_value(map, e->value);
                e->value = value;
            }
            return;
        }
    }
    // Also reached on a tie without equal text: the new key goes in at the tied index, which keeps
    // the order because the two compare as 0.
    if (!map_insert(map, f.index, key, value))
        release_value(map, value);
}

MapEntry* map_get(const StringMap* map, const char* key)
{
    if (!map || !key)
        return nullptr;
    Found f = map_search(map, key);
    if (!f.tie)
        return nullptr;
    int64_t i = map_find_equal(map, key, f.index);
    // Without an equal text the tied entry itself is returned: a natural map holding only "a7"
    // answers "a07" with it, where map_remove would leave it alone.
    return map->entries[i >= 0 ? uint32_t(i) : f.index];
}

void map_remove(StringMap* map, const char* key)
{
    if (!map || !key)
        return;
    Found f = map_search(map, key);
    if (!f.tie)
        return;
    int64_t i = map_find_equal(map, key, f.index);
    if (i < 0)
        return;
    free_entry(map, map->entries[i]);
    std::memmove(map->entries + i, map->entries + i + 1, (map->count - uint32_t(i) - 1) * sizeof(MapEntry*));
    --map->count;
}

StringMap* map_copy(const StringMap* map)
{
    if (!map)
        return nullptr;
    // Values are never shared between two maps: without a copy function there is no copy.
    if (map->count > 0 && !map->copy_value)
        return nullptr;
    StringMap* copy = map_new(map->free_value, map->copy_value, map->print_value, map->flags);
    if (!copy)
        return nullptr;
    for (uint32_t i = 0; i < map->count; ++i) {
        const MapEntry* e = map->entries[i];
        void* value = e->value ? map->copy_value(e->value) : nullptr;
        if (e->value && !value) {
            map_free(copy);
            return nullptr;
        }
        // The source is already sorted, so appending keeps the order without a search. A value
        // that did not get in still belongs to this function and is released apart from the copy.
        if (!map_insert(copy, copy->count, e->key, value)) {
            release_value(copy, value);
            map_free(copy);
            return nullptr;
        }
    }
    return copy;
}

void map_dump(const StringMap* map)
{
    if (!map)
        return;
    for (uint32_t i = 0; i < map->count; ++i) {
        std::printf("%s:  ", map->entries[i]->key);
        if (map->print_value)
            map->print_value(map->entries[i]->value);
        std::printf("\n");
    }
}

void map_free(StringMap* map)
{
    if (!map)
        return;
    for (uint32_t i = 0; i < map->count; ++i)
        free_entry(map, map->entries[i]);
    std::free(map->entries);
    std::free(map);
}
