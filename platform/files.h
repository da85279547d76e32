#pragma once
// File-system look-ups for the portable code: what a folder holds and what is known about a file
// (kind, write permission, hidden name, size and times), and the native form of a path.
#include <cstdint>

struct FilesInfo {
    uint64_t size;          // bytes; 0 for a folder
    uint8_t directory;      // 1 for a folder
    uint8_t read_only;      // 1 when the owner has no write permission
    uint8_t hidden;         // 1 when the item's name starts with '.'
    uint8_t created_valid;  // 1 when the file system reports a creation time
    uint8_t accessed_valid; // 1 when `accessed` holds a value
    uint8_t modified_valid; // 1 when `modified` holds a value
    int64_t created;        // seconds since 1970-01-01 UTC
    int64_t accessed;
    int64_t modified;
};

// An open folder being read; made by files_dir_open, released by files_dir_close.
struct FilesDir;

// What is known about `path` (a symbolic link is followed; a dangling one describes the link).
// `hidden` follows the path's last name. Returns 1, or 0 when the path cannot be looked up.
int files_info(const char* path, FilesInfo* info);

// Opens `folder` for reading its items. Returns null when it cannot be opened.
FilesDir* files_dir_open(const char* folder);

// The next item of the folder, "." and ".." included: its name (valid until the next call or
// files_dir_close) and its information (times invalid and size 0 when the item cannot be looked
// up). Returns 1, or 0 when no item is left or the folder cannot be read further.
int files_dir_next(FilesDir* dir, const char** name, FilesInfo* info);

// Closes the folder; null is accepted.
void files_dir_close(FilesDir* dir);

// Turns the '/' separators of `path` into the native separator in place; the native separator
// here is '/', so the path is left as it is.
void files_native_separators(char* path);
