#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct TempFolder {
    std::string path; // absolute, without a trailing '/'

    explicit TempFolder(const char* prefix = "ztest")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
};
