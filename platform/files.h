#pragma once
// File-system look-ups for the portable code: what a folder holds and what is known about a file
// (kind, write permission, hidden name, size and times), the one way a file is opened for reading
// (regular files only), 64-bit positions in a stream, and the native form of a path.
#include <cstdint>
#include <cstdio>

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

// What identifies a file's content as last written: its size and its modification time to the
// nanosecond (an edit within the same second still changes it).
struct FilesStamp {
    uint64_t size;             // bytes
    int64_t modified;          // seconds since 1970-01-01 UTC
    int64_t modified_nanoseconds; // 0 to 999999999 within that second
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

// Opens `path` for reading as a stdio stream ("rb"), only when it names a regular file: a folder,
// FIFO or device gives null without blocking (the open does not wait for a FIFO's writer, and
// the stream is not inherited by child processes). Fills `*stamp` from the opened file when
// `stamp` is not null. Null when the file cannot be opened or is not a regular file.
FILE* files_open_regular(const char* path, FilesStamp* stamp);

// A file opened for reading without a stdio stream, for readers that take its bytes by offset
// or hand it to the socket layer (net_sendfile): no stream record, no buffer, and none of the
// process-wide bookkeeping of stdio streams.
using FilesHandle = int;
constexpr FilesHandle FILES_NO_HANDLE = -1;

// files_open_regular giving a FilesHandle; FILES_NO_HANDLE where that gives null.
FilesHandle files_open_regular_handle(const char* path, FilesStamp* stamp);
// Closes the handle; FILES_NO_HANDLE is ignored.
void files_close_handle(FilesHandle file);
// Reads up to `length` bytes of the file from its byte `offset` on. Returns the bytes read
// (fewer only where the file ends), or -1 on failure.
int64_t files_read_at(FilesHandle file, uint64_t offset, void* buffer, size_t length);

// The size and modification time of the file behind an open stream. Returns 1, or 0 (with
// `*stamp` zero-filled) when it cannot be looked up.
int files_stream_stamp(FILE* stream, FilesStamp* stamp);

// The size and modification time of the file `path` names (a symbolic link is followed).
// Returns 1, or 0 (with `*stamp` zero-filled) when it cannot be looked up.
int files_stamp(const char* path, FilesStamp* stamp);

// Moves the stream to the 64-bit offset `offset` from its start. Returns 1, or 0 on failure.
int files_seek(FILE* stream, uint64_t offset);


// The length of the stream's file in bytes, its position kept; -1 when it cannot be told.
int64_t files_stream_size(FILE* stream);

// The absolute form of `path` with every symbolic link, "." and ".." resolved: a new heap string
// the caller frees, or null when the path does not exist or cannot be resolved.
char* files_real_path(const char* path);
