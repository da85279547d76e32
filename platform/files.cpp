/*
 * Wraps the system's file calls for metadata, folder listing, opening regular files, reading at an
 * offset and stream positions. Failures come back as 0, null or -1. files_open_regular is built on
 * files_open_regular_handle, which takes the stamp from the open descriptor, so it describes the
 * file being read even if the path is replaced meanwhile. A FilesDir owns its DIR, and the names
 * it hands out live in that DIR's storage.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct FilesDir {
    DIR* handle;
};

namespace {

// Fills `info` from statx: the link's target, or the link itself when the target is missing.
bool files_statx(int dirfd, const char* path, FilesInfo* info)
{
    struct statx st {};
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;
    // The first call follows links and fails on a dangling one; the second then describes the link
    // itself.
    if (statx(dirfd, path, 0, mask, &st) != 0 &&
        statx(dirfd, path, AT_SYMLINK_NOFOLLOW, mask, &st) != 0)
        return false;
    info->directory = S_ISDIR(st.stx_mode) ? 1 : 0;
    // Looks at the owner's write bit only, not at whether this process may write.
    info->read_only = (st.stx_mode & S_IWUSR) ? 0 : 1;
    info->size = info->directory ? 0 : st.stx_size;
    // `stx_mask` tells which fields the file system really filled in; a time without its bit is
    // reported as 0 and invalid.
    info->created_valid = (st.stx_mask & STATX_BTIME) ? 1 : 0;
    info->accessed_valid = (st.stx_mask & STATX_ATIME) ? 1 : 0;
    info->modified_valid = (st.stx_mask & STATX_MTIME) ? 1 : 0;
    info->created = info->created_valid ? st.stx_btime.tv_sec : 0;
    info->accessed = info->accessed_valid ? st.stx_atime.tv_sec : 0;
    info->modified = info->modified_valid ? st.stx_mtime.tv_sec : 0;
    return true;
}

} // namespace

int files_info(const char* path, FilesInfo* info)
{
    *info = FilesInfo{};
    if (!path || !*path || !files_statx(AT_FDCWD, path, info))
        return 0;
    std::string name(path);
    // Trailing slashes would hide the last name: "/a/.b/" is cut to "/a/.b", whose name starts
    // with '.'. For "/" alone the index below lands on the string's terminator, so it is not
    // hidden.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    size_t slash = name.rfind('/');
    info->hidden = name[slash == std::string::npos ? 0 : slash + 1] == '.' ? 1 : 0;
    return 1;
}

FilesDir* files_dir_open(const char* folder)
{
    DIR* handle = opendir(folder);
    if (!handle)
        return nullptr;
    // The non-throwing form lets the handle be closed when memory runs out.
    auto* dir = new (std::nothrow) FilesDir{handle};
    if (!dir)
        closedir(handle);
    return dir;
}

int files_dir_next(FilesDir* dir, const char** name, FilesInfo* info)
{
    dirent* e = readdir(dir->handle);
    if (!e)
        return 0;
    *info = FilesInfo{};
    // The name is looked up relative to the open folder, so no path has to be joined. If that
    // fails, for instance because the item was just removed, the directory entry still may tell
    // whether it is a folder.
    if (!files_statx(dirfd(dir->handle), e->d_name, info))
        info->directory = e->d_type == DT_DIR ? 1 : 0;
    info->hidden = e->d_name[0] == '.' ? 1 : 0;
    *name = e->d_name;
    return 1;
}

void files_dir_close(FilesDir* dir)
{
    if (!dir)
        return;
    closedir(dir->handle);
    delete dir;
}

void files_native_separators(char*)
{
}

namespace {

void files_stamp_from(const struct stat& st, FilesStamp* stamp)
{
    stamp->size = uint64_t(st.st_size);
    stamp->modified = int64_t(st.st_mtim.tv_sec);
    stamp->modified_nanoseconds = int64_t(st.st_mtim.tv_nsec);
}

} // namespace

FilesHandle files_open_regular_handle(const char* path, FilesStamp* stamp)
{
    if (stamp)
        *stamp = FilesStamp{};
    if (!path)
        return FILES_NO_HANDLE;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FILES_NO_HANDLE;
    struct stat st{};
    // The kind is checked on the descriptor, not on the path beforehand, so the file tested is the
    // file that gets read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FILES_NO_HANDLE;
    }
    if (stamp)
        files_stamp_from(st, stamp);
    return fd;
}

void files_close_handle(FilesHandle file)
{
    if (file >= 0)
        close(file);
}

FILE* files_open_regular(const char* path, FilesStamp* stamp)
{
    FilesHandle fd = files_open_regular_handle(path, stamp);
    if (fd == FILES_NO_HANDLE)
        return nullptr;
    // On success the stream takes over the descriptor and fclose closes it. On failure it is still
    // held here, and the stamp already filled has to be cleared.
    FILE* stream = fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        if (stamp)
            *stamp = FilesStamp{};
    }
    return stream;
}

int files_stream_stamp(FILE* stream, FilesStamp* stamp)
{
    *stamp = FilesStamp{};
    struct stat st{};
    if (!stream || fstat(fileno(stream), &st) != 0)
        return 0;
    files_stamp_from(st, stamp);
    return 1;
}

int files_stamp(const char* path, FilesStamp* stamp)
{
    *stamp = FilesStamp{};
    struct stat st{};
    if (!path || stat(path, &st) != 0)
        return 0;
    files_stamp_from(st, stamp);
    return 1;
}

int64_t files_read_at(FilesHandle fd, uint64_t offset, void* buffer, size_t length)
{
    // The offset limit keeps the conversion to the signed off_t from turning negative. A length of
    // 0 needs no buffer and returns 0.
    if (fd < 0 || (length && !buffer) || offset > uint64_t(INT64_MAX))
        return -1;
    size_t done = 0;
    while (done < length) {
        // pread leaves the descriptor's position alone, so reads at different offsets do not
        // disturb each other. Short reads are continued until the length is met or the file ends.
        ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done,
                          off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

int files_seek(FILE* stream, uint64_t offset)
{
    if (!stream || offset > uint64_t(INT64_MAX))
        return 0;
    return fseeko(stream, off_t(offset), SEEK_SET) == 0 ? 1 : 0;
}

int64_t files_stream_size(FILE* stream)
{
    if (!stream)
        return -1;
    // Measures by seeking to the end and back. If the old position cannot be restored the result
    // is -1, even though the size was found.
    off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(stream);
    if (fseeko(stream, here, SEEK_SET) != 0)
        return -1;
    return int64_t(end);
}

char* files_real_path(const char* path)
{
    if (!path || !*path)
        return nullptr;
    // With a null buffer realpath allocates the result by malloc, so it is released with free.
    return realpath(path, nullptr);
}
