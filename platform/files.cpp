#include "platform/files.h"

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
    if (statx(dirfd, path, 0, mask, &st) != 0 &&
        statx(dirfd, path, AT_SYMLINK_NOFOLLOW, mask, &st) != 0)
        return false;
    info->directory = S_ISDIR(st.stx_mode) ? 1 : 0;
    info->read_only = (st.stx_mode & S_IWUSR) ? 0 : 1;
    info->size = info->directory ? 0 : st.stx_size;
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
