#pragma once
// A fresh temporary folder for one test, removed with everything in it when the guard ends.
#include <string>

struct TempDir {
    std::string path; // absolute, without a trailing '/'; empty when the folder could not be made

    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // path + "/" + name.
    std::string file(const std::string& name) const;
    // Writes `content` into the file `name` (created or replaced); false on failure.
    bool write(const std::string& name, const std::string& content) const;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string tempdir_read_file(const std::string& path);
