/*
 * Makes a uniquely named folder on construction and deletes its tree on destruction, with helpers
 * to write and read files.
 */
#include "tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folders a test made read-only or unreadable must be opened up before their items can go.
int make_writable(const char* path, const struct stat*, int kind, struct FTW*)
{
    if (kind == FTW_D || kind == FTW_DNR)
        chmod(path, S_IRWXU);
    return 0;
}

int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

} // namespace

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so templ then holds the real name.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zarnevo-test-XXXXXX";
    if (mkdtemp(templ.data()))
        path = templ;
}

TempDir::~TempDir()
{
    if (path.empty())
        return;
    nftw(path.c_str(), make_writable, 16, FTW_PHYS);
    // FTW_DEPTH reports a folder after its items, since remove needs it empty. FTW_PHYS does not
    // follow symbolic links, so their targets outside the folder stay.
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string& name) const
{
    return path + "/" + name;
}

bool TempDir::write(const std::string& name, const std::string& content) const
{
    FILE* f = fopen(file(name).c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so that the file is closed even after a short write; buffered data may
    // also fail only here.
    return fclose(f) == 0 && ok;
}

std::string tempdir_read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
