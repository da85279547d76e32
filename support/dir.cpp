/*
 * Reads one folder into plain malloc memory that the listing owns. dir_read looks the path up
 * first, collects the items in a vector, sorts them with dir_compare_entries and then moves them
 * into one array, whose strings free_entries later releases. File times pass through time_of and
 * utc_time, which decide whether a field holds a value. The stored path must end in a separator,
 * because full paths are made by plain joining.
 */
#include "support/dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/map.h"
#include "support/url.h"

namespace {

// Seconds since 1970 as a broken-down UTC time; false when the year is out of range.
bool utc_time(int64_t seconds, DirTime* out)
{
    using namespace std::chrono;
    // Checked before any calendar conversion: 30000 years either side of 1970 stays within the
    // ±32767 that a chrono year can hold.
    constexpr int64_t limit = int64_t(30000) * 366 * 86400; // well inside the calendar's years
    if (seconds > limit || seconds < -limit)
        return false;
    sys_seconds tp{std::chrono::seconds{seconds}};
    // floor rounds towards the past, so times before 1970 keep a positive time of day: -1 becomes
    // 23:59:59 on 31 December 1969.
    sys_days day = floor<days>(tp);
    year_month_day ymd{day};
    if (!ymd.ok())
        return false;
    hh_mm_ss<std::chrono::seconds> hms{tp - day};
    *out = DirTime{int32_t(hms.seconds().count()),
                   int32_t(hms.minutes().count()),
                   int32_t(hms.hours().count()),
                   int32_t(unsigned(ymd.day())),
                   int32_t(unsigned(ymd.month())) - 1,
                   int32_t(ymd.year()) - 1900,
                   int32_t(weekday{day}.c_encoding()),
                   0,
                   0};
    return true;
}

uint32_t attributes_of(const FilesInfo& info)
{
    // A read-only folder gives 1 + 32 = 33, a writable hidden file 1 + 2 + 4 = 7.
    return DIR_READABLE | (info.read_only ? 0 : DIR_WRITABLE) | (info.hidden ? DIR_HIDDEN : 0) |
           (info.directory ? DIR_DIRECTORY : 0);
}

// A time the file system reports as zero holds no value (listings show none for it).
bool time_of(uint8_t valid, int64_t seconds, DirTime* out)
{
    return valid && seconds != 0 && utc_time(seconds, out);
}

// Fills the entry's attributes, size and times; the strings are the caller's.
void fill_entry(DirEntry* e, const FilesInfo& info)
{
    e->attributes = attributes_of(info);
    // Sizes from 4 GiB up lose their high bits: 5 GiB is stored as 1073741824.
    e->size = uint32_t(info.size);
    e->created_valid = time_of(info.created_valid, info.created, &e->created);
    e->accessed_valid = time_of(info.accessed_valid, info.accessed, &e->accessed);
    e->modified_valid = time_of(info.modified_valid, info.modified, &e->modified);
}

// Releases what a read produced but keeps listing->path. Pointers and count are reset, so the
// listing can be read again or freed afterwards.
void free_entries(DirListing* listing)
{
    for (uint32_t i = 0; i < listing->entry_count; ++i) {
        free(listing->entries[i].name);
        free(listing->entries[i].full_path);
    }
    free(listing->entries);
    listing->entries = nullptr;
    listing->entry_count = 0;
    free(listing->own.name);
    free(listing->own.full_path);
    listing->own = DirEntry{};
}

} // namespace

DirListing* dir_new()
{
    // The zeroed block matters: null pointers and a count of 0 let free_entries and dir_free work
    // on a listing that was never read.
    return static_cast<DirListing*>(calloc(1, sizeof(DirListing)));
}

int dir_set_path(DirListing* listing, const char* path)
{
    if (!listing || !path)
        return 0;
    size_t n = strlen(path);
    bool add_slash = n > 0 && path[n - 1] != '/';
    // Room for the terminator, plus one more when a slash is added: "a/b" takes 5 bytes as "a/b/".
    auto* copy = static_cast<char*>(malloc(n + (add_slash ? 2 : 1)));
    if (!copy)
        return 0;
    memcpy(copy, path, n);
    if (add_slash)
        copy[n++] = '/';
    copy[n] = 0;
    path_to_backslashes(copy);
    // The old path goes only after the copy is complete, so path may point into the listing's own
    // string. Entries already read stay until the next dir_read.
    free(listing->path);
    listing->path = copy;
    return 1;
}

int dir_read(DirListing* listing)
{
    if (!listing || !listing->path || !*listing->path)
        return 0;
    FilesInfo info{};
    // Looked up before anything is released, so a failed lookup leaves the earlier contents in
    // place.
    if (!files_info(listing->path, &info))
        return 0;
    free_entries(listing);
    listing->own.name = strdup("");
    listing->own.full_path = strdup(listing->path);
    // Must come before the loop, which reuses info for each item.
    listing->own.attributes = attributes_of(info);

    std::vector<DirEntry> entries;
    FilesDir* dir = files_dir_open(listing->path);
    const char* name = nullptr;
    // A folder that cannot be opened gives a null dir, which skips the loop and leaves the list
    // empty.
    while (dir && files_dir_next(dir, &name, &info)) {
        DirEntry e{};
        e.name = strdup(name);
        e.full_path = static_cast<char*>(malloc(strlen(listing->path) + strlen(name) + 1));
        if (!e.name || !e.full_path) {
            free(e.name);
            free(e.full_path);
            continue; // an item without memory for its names is left out
        }
        strcpy(e.full_path, listing->path);
        strcat(e.full_path, name);
        fill_entry(&e, info);
        // The vector copies the pointers only; the strings now belong to its entry and pass on to
        // the array.
        entries.push_back(e);
    }
    files_dir_close(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return dir_compare_entries(&a, &b) < 0; });
    if (!entries.empty()) {
        listing->entries = static_cast<DirEntry*>(malloc(entries.size() * sizeof(DirEntry)));
        if (listing->entries) {
            // DirEntry is plain data, so a byte copy is enough and hands the strings over to the
            // listing.
            memcpy(listing->entries, entries.data(), entries.size() * sizeof(DirEntry));
            listing->entry_count = uint32_t(entries.size());
        } else {
            for (DirEntry& e : entries) {
                // Without an array nothing else owns these strings, so they are freed here, and
                // entry_count stays 0.
                free(e.name);
                free(e.full_path);
            }
        }
    }
    return 1;
}

void dir_free(DirListing* listing)
{
    if (!listing)
        return;
    free_entries(listing);
    free(listing->path);
    free(listing);
}

int dir_compare_entries(const DirEntry* a, const DirEntry* b)
{
    // Names such as "a" and "A" tie in the first comparison, and strcmp then puts "A" first. Only
    // identical names give 0, so the sorted order does not depend on the order in which the items
    // were read.
    int d = stricmp_natural(a->name, b->name);
    return d != 0 ? d : strcmp(a->name, b->name);
}
