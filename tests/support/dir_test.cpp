/*
 * Reads real folders into listings and checks the order of the entries, their attributes, sizes
 * and times, and what happens when a folder is missing or closed. A listing is created, given a
 * path and then read, in that order; read_listing does all three and reports the outcome of the
 * read apart from the listing, so a failed read can still be inspected. Entries found in a listing
 * belong to it, so pointers to them must not be used after it is freed or read again.
 */
#include "support/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tempdir.h"

namespace {

// Lets unique_ptr release a listing through dir_free instead of delete, also when a failed
// assertion leaves a test early.
struct ListingFree {
    void operator()(DirListing* l) const { dir_free(l); }
};
using Listing = std::unique_ptr<DirListing, ListingFree>;

// Null means that the listing could not be set up, and *result is then untouched. A listing with
// *result 0 means that the folder itself could not be read.
Listing read_listing(const std::string& path, int* result)
{
    Listing l(dir_new());
    if (!l || !dir_set_path(l.get(), path.c_str()))
        return nullptr;
    *result = dir_read(l.get());
    return l;
}

// Compares names exactly, including case, and returns null if there is no match. The entry remains
// the listing's.
const DirEntry* find(const DirListing* l, const std::string& name)
{
    for (uint32_t i = 0; i < l->entry_count; ++i)
        if (name == l->entries[i].name)
            return &l->entries[i];
    return nullptr;
}

bool set_times(const std::string& path, time_t accessed, time_t modified)
{
    // utimensat expects the access time first and the modification time second.
    timespec times[2] = {{accessed, 0}, {modified, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// One slash is added unless the path already ends in one. The empty path stays empty, as a slash
// would turn it into the root folder.
TEST(Dir, SetPathEndsInTheSeparator)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/www/docs", "/www/docs/"},
        {"/www/docs/", "/www/docs/"},
        {"/", "/"},
        {"", ""},
        {"C:/www/docs", "C:/www/docs/"},
        {"dir\\", "dir\\/"}, // '\' is an ordinary byte in a name here, not a separator
    };
    for (const Case& c : cases) {
        Listing l(dir_new());
        ASSERT_TRUE(l);
        ASSERT_EQ(dir_set_path(l.get(), c.in), 1);
        EXPECT_STREQ(l->path, c.out) << c.in;
    }
    Listing empty(dir_new());
    ASSERT_TRUE(empty);
    EXPECT_EQ(dir_read(empty.get()), 0); // no path at all
    ASSERT_EQ(dir_set_path(empty.get(), ""), 1);
    EXPECT_EQ(dir_read(empty.get()), 0);
    EXPECT_EQ(dir_read(nullptr), 0);
    dir_free(nullptr);
}

TEST(Dir, ListsInNaturalOrderWithTiesInByteOrder)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    for (const char* name : {"file2", "File10", "file1", "a1", "a01", "b", "B", "x9y", "x10a", "_"})
        ASSERT_TRUE(tmp.write(name, "x"));
    int result = 0;
    Listing l = read_listing(tmp.path, &result);
    ASSERT_TRUE(l);
    ASSERT_EQ(result, 1);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < l->entry_count; ++i)
        names.push_back(l->entries[i].name);
    // Digits are compared as numbers, so file2 comes before File10. Names equal that way are
    // ordered by their bytes: "a01" before "a1", "B" before "b". That "_" comes last fits letters
    // compared as capitals, since "X" is 88 and "_" is 95.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a01", "a1", "B", "b", "file1", "file2", "File10",
                                               "x9y", "x10a", "_"}));
    // Strictly below zero: no two neighbours compare as equal, so the sorted order is the only one
    // possible.
    for (uint32_t i = 1; i < l->entry_count; ++i)
        EXPECT_LT(dir_compare_entries(&l->entries[i - 1], &l->entries[i]), 0) << i;
}

TEST(Dir, EntriesCarryAttributesSizesAndTimes)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_TRUE(tmp.write("plain.txt", "hello"));
    ASSERT_TRUE(tmp.write("ro.txt", ""));
    ASSERT_TRUE(tmp.write(".hidden", "h"));
    ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.file(".rodir").c_str(), 0755), 0);
    // The target does not exist, so this link covers an entry that is listed although it cannot be
    // followed.
    ASSERT_EQ(symlink("missing-target", tmp.file("dangling").c_str()), 0);
    // A sparse file past 4 GiB: only the low 32 bits of its size are reported.
    int fd = open(tmp.file("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size 4294967296 + 1234 keeps 1234 in its low 32 bits. The file system may refuse a file
    // this large, so its size is checked only if the call succeeded.
    bool sparse = ftruncate(fd, (off_t(1) << 32) + 1234) == 0;
    close(fd);
    const time_t modified = 1614834367; // Thu, 04 Mar 2021 05:06:07 GMT
    const time_t accessed = 946684800;  // Sat, 01 Jan 2000 00:00:00 GMT
    // Set after the content has been written, because a write would move the modification time
    // again.
    ASSERT_TRUE(set_times(tmp.file("plain.txt"), accessed, modified));
    ASSERT_TRUE(tmp.write("zero", "0"));
    ASSERT_TRUE(set_times(tmp.file("zero"), 0, 0)); // times of zero hold no value
    ASSERT_EQ(chmod(tmp.file("ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod(tmp.file(".rodir").c_str(), 0555), 0);

    int result = 0;
    Listing l = read_listing(tmp.path, &result);
    ASSERT_TRUE(l);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(std::string(l->path), tmp.path + "/");
    EXPECT_EQ(l->entry_count, 10u); // ".", "..", and the eight items

    // The own entry stands for the folder itself: it has the full path but an empty name, and
    // neither size nor times.
    EXPECT_STREQ(l->own.name, "");
    EXPECT_EQ(std::string(l->own.full_path), tmp.path + "/");
    EXPECT_EQ(l->own.attributes, DIR_READABLE | DIR_WRITABLE | DIR_DIRECTORY);
    EXPECT_EQ(l->own.size, 0u);
    EXPECT_FALSE(l->own.created_valid || l->own.accessed_valid || l->own.modified_valid);

    // The attributes are sums: 3 for readable and writable, 1 for readable alone, 4 for a name
    // that starts with a dot, 32 for a folder. So "." gives 3 + 4 + 32.
    struct Expect {
        const char* name;
        uint32_t attributes;
    } expected[] = {
        {"plain.txt", 3},  {"ro.txt", 1}, {".hidden", 3 + 4}, {"sub", 3 + 32}, {".rodir", 1 + 4 + 32},
        {"dangling", 3},   {".", 3 + 4 + 32}, {"big", 3},
    };
    for (const Expect& e : expected) {
        const DirEntry* d = find(l.get(), e.name);
        ASSERT_NE(d, nullptr) << e.name;
        EXPECT_EQ(d->attributes, e.attributes) << e.name;
        EXPECT_EQ(std::string(d->full_path), tmp.path + "/" + e.name);
    }

    const DirEntry* plain = find(l.get(), "plain.txt");
    EXPECT_EQ(plain->size, 5u);
    ASSERT_EQ(plain->modified_valid, 1);
    const DirTime& m = plain->modified;
    // Months count from 0 and years from 1900, so 4 March 2021 is mon 2 and year 121, and Thursday
    // is wday 4. The day of the year is expected to be 0, not the calendar's 62.
    EXPECT_EQ((std::vector<int>{m.sec, m.min, m.hour, m.mday, m.mon, m.year, m.wday, m.yday, m.isdst}),
              (std::vector<int>{7, 6, 5, 4, 2, 121, 4, 0, 0}));
    ASSERT_EQ(plain->accessed_valid, 1);
    const DirTime& a = plain->accessed;
    EXPECT_EQ((std::vector<int>{a.sec, a.min, a.hour, a.mday, a.mon, a.year, a.wday}),
              (std::vector<int>{0, 0, 0, 1, 0, 100, 6}));
    // Creation time is there only where the file system keeps it; then it is recent.
    if (plain->created_valid) {
        // Year 124 is 2024.
        EXPECT_GE(plain->created.year, 124);
    }
    const DirEntry* zero = find(l.get(), "zero");
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->modified_valid, 0);
    EXPECT_EQ(zero->accessed_valid, 0);
    EXPECT_EQ(find(l.get(), "sub")->size, 0u);
    if (sparse) {
        EXPECT_EQ(find(l.get(), "big")->size, 1234u);
    }
}

TEST(Dir, MissingFoldersAndFilesAreNotListed)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_TRUE(tmp.write("file", "x"));
    // Starts at -1, so a 0 afterwards must have been stored by the first read.
    int result = -1;
    Listing missing = read_listing(tmp.file("nothing"), &result);
    ASSERT_TRUE(missing);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(missing->entry_count, 0u);
    // The path becomes one ending in "file/", and a plain file cannot be opened as a folder.
    Listing file = read_listing(tmp.file("file"), &result);
    ASSERT_TRUE(file);
    EXPECT_EQ(result, 0);
}

TEST(Dir, AFolderThatCannotBeSearchedHasNoEntries)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_EQ(mkdir(tmp.file("closed").c_str(), 0755), 0);
    // Written before the mode is taken away, since afterwards nothing could be created inside.
    ASSERT_TRUE(tmp.write("closed/inner", "x"));
    ASSERT_EQ(chmod(tmp.file("closed").c_str(), 0), 0);
    int result = 0;
    Listing l = read_listing(tmp.file("closed"), &result);
    ASSERT_TRUE(l);
    // Unlike a missing folder, a closed one counts as read and merely comes out empty, without
    // even "." and "..".
    EXPECT_EQ(result, 1);
    EXPECT_EQ(l->entry_count, 0u);
}

TEST(Dir, ReadingAgainReplacesTheEntries)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_TRUE(tmp.write("one", "1"));
    int result = 0;
    Listing l = read_listing(tmp.path, &result);
    ASSERT_TRUE(l);
    ASSERT_TRUE(tmp.write("two", "2"));
    ASSERT_EQ(dir_read(l.get()), 1);
    // ".", "..", "one" and "two". Had the second read added to the three entries of the first,
    // there would be seven.
    EXPECT_EQ(l->entry_count, 4u);
}

} // namespace
