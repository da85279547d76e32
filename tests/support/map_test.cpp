/*
 * Checks the natural-order string comparisons and the ordered string map built around them. A
 * fixed table pins down the comparisons first, because the randomized natural runs later use the
 * same functions as the order of their std::map model. The map tests hand heap strings to the map,
 * which then owns them, and a shared counter of released values shows whether replacing, removing
 * and freeing let go of each value once. Tests that rely on that counter set it to zero before
 * they start.
 */
#include "support/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The comparisons promise a sign, not a magnitude, so results are reduced to -1, 0 or 1 before
// they are matched against the table.
int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

struct NaturalCase {
    const char* a;
    const char* b;
    int with_case;    // sign of strcmp_natural(a, b)
    int without_case; // sign of stricmp_natural(a, b)
};

TEST(Natural, OrderTable)
{
    // Leading zeros carry no weight, so "a01" ties with "a1". A digit against a non-digit falls
    // back to byte order: '5' (53) sorts before 'b' (98) but after '!' (33). "a_b" against "aB"
    // gives 1 even without case because letters fold upward: '_' is 95 and 'B' is 66, whereas
    // folding down to 'b' (98) would turn the result around. 4294967296 is 2^32, which would
    // become 0 in 32 bits and sort before 2.
    const NaturalCase cases[] = {
        {"file2", "file10", -1, -1},
        {"x9y", "x10a", -1, -1},
        {"abc", "abc1", -1, -1},
        {"2", "10", -1, -1},
        {"10", "10a", -1, -1},
        {"File10", "file10", -1, 0},
        {"A1", "b", -1, -1},
        {"a01", "a1", 0, 0},
        {"a01b", "a1b", 0, 0},
        {"a5", "ab", -1, -1},
        {"a5", "a!", 1, 1},
        {"", "", 0, 0},
        {"", "a", -1, -1},
        // Digit runs of any length compare by magnitude, without 32-bit wrap.
        {"file4294967296", "file2", 1, 1},
        {"file4294967297", "file4294967296", 1, 1},
        {"n2147483648", "n2147483647", 1, 1},
        {"v123456789012345678901234567890", "v123456789012345678901234567891", -1, -1},
        {"v000000000000000000000000000007", "v7", 0, 0},
        {"v100", "v099", 1, 1},
        {"a0", "a", 1, 1},
        {"\xe9", "\xc9", 1, 1}, // bytes above 127 never fold
        {"a_b", "aB", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(strcmp_natural(c.a, c.b)), c.with_case) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result; a sorted map cannot keep its order with a
        // comparison that disagrees with itself.
        EXPECT_EQ(sign(strcmp_natural(c.b, c.a)), -c.with_case) << c.b << " vs " << c.a;
        EXPECT_EQ(sign(stricmp_natural(c.a, c.b)), c.without_case) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(stricmp_natural(c.b, c.a)), -c.without_case) << c.b << " vs " << c.a;
    }
}

// Values are heap strings; the free function counts what it releases.
int released = 0;

void free_text(void* v)
{
    ++released;
    std::free(v);
}

// Returns a separate heap string, so a copied map can release its values independently of the map
// it came from.
void* copy_text(void* v)
{
    return strdup(static_cast<char*>(v));
}

// Prints the bare value; the key, the colon with two spaces and the newline seen in the dump test
// come from map_dump itself.
void print_text(void* v)
{
    std::printf("%s", static_cast<char*>(v));
}

char* text(const char* s)
{
    return strdup(s);
}

// Reads the entry array by index instead of looking keys up, so comparing the result checks the
// stored order as well as the set of keys.
std::vector<std::string> keys_of(const StringMap* m)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < m->count; ++i)
        out.push_back(m->entries[i]->key);
    return out;
}

TEST(Map, EmptyMap)
{
    StringMap* m = map_new(free_text, copy_text, print_text, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(map_get(m, "x"), nullptr);
    map_remove(m, "x");
    testing::internal::CaptureStdout();
    map_dump(m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    StringMap* c = map_copy(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 0u);
    map_free(c);
    map_free(m);
    // Null maps are ignored.
    map_set(nullptr, "x", nullptr);
    EXPECT_EQ(map_get(nullptr, "x"), nullptr);
    map_remove(nullptr, "x");
    EXPECT_EQ(map_copy(nullptr), nullptr);
    map_dump(nullptr);
    map_free(nullptr);
}

TEST(Map, WithoutCaseReplacesAndKeepsFirstKeyText)
{
    released = 0;
    StringMap* m = map_new(free_text, nullptr, nullptr, 0);
    map_set(m, "stdout", text("first"));
    map_set(m, "Stdout", text("second"));
    // Both spellings are one key when case is ignored, so the second set released "first" and kept
    // a single entry.
    EXPECT_EQ(released, 1);
    ASSERT_EQ(m->count, 1u);
    MapEntry* e = map_get(m, "STDOUT");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "stdout");
    EXPECT_STREQ(static_cast<char*>(e->value), "second");
    // Setting the value that is already stored keeps it alive.
    map_set(m, "STDOUT", e->value);
    // The pointer passed in was the stored one. Releasing the old value before noticing that would
    // leave the entry pointing at freed memory, and the counter would read 2.
    EXPECT_EQ(released, 1);
    EXPECT_STREQ(static_cast<char*>(map_get(m, "stdout")->value), "second");
    map_free(m);
    EXPECT_EQ(released, 2);
}

TEST(Map, OrdersByFlags)
{
    // Each case inserts its keys in the given order and lists the key texts expected in the entry
    // array afterwards. In plain byte order 'B' (66), '_' (95) and 'b' (98) put "a_b" between "aB"
    // and "ab"; without case "ab" folds onto "aB", which keeps its first spelling.
    struct Case {
        uint8_t flags;
        std::vector<const char*> inserted;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {MAP_CASE, {"stdout", "Stdout"}, {"Stdout", "stdout"}},
        {0, {"a_b", "aB", "ab"}, {"aB", "a_b"}}, // "ab" replaces "aB"
        {MAP_CASE, {"a_b", "ab", "aB"}, {"aB", "a_b", "ab"}},
        {MAP_NATURAL, {"file10", "File2", "file1"}, {"file1", "File2", "file10"}},
        {MAP_NATURAL, {"01", "1"}, {"1", "01"}}, // tie in order, different texts: both stay
        {MAP_CASE | MAP_NATURAL, {"b2", "B10", "b10", "B2"}, {"B2", "B10", "b2", "b10"}},
    };
    for (const auto& c : cases) {
        StringMap* m = map_new(free_text, nullptr, nullptr, c.flags);
        for (const char* k : c.inserted)
            map_set(m, k, text(k));
        EXPECT_EQ(keys_of(m), c.expected) << int(c.flags);
        map_free(m);
    }
}

TEST(Map, NaturalTiesFindTheirOwnEntry)
{
    released = 0;
    StringMap* m = map_new(free_text, nullptr, nullptr, MAP_NATURAL);
    map_set(m, "01", text("zero-one"));
    map_set(m, "1", text("one"));
    map_set(m, "001", text("zero-zero-one"));
    // The three texts have the same numeric value and tie in the order, yet each keeps its own
    // entry. A lookup therefore has to search among the tied neighbours for the exact text and not
    // stop at the first tie.
    ASSERT_EQ(m->count, 3u);
    // Setting an existing text again replaces that entry, never adds a duplicate.
    map_set(m, "1", text("one again"));
    map_set(m, "01", text("zero-one again"));
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(released, 2);
    EXPECT_STREQ(static_cast<char*>(map_get(m, "1")->value), "one again");
    EXPECT_STREQ(static_cast<char*>(map_get(m, "01")->value), "zero-one again");
    EXPECT_STREQ(static_cast<char*>(map_get(m, "001")->value), "zero-zero-one");
    ASSERT_NE(map_get(m, "0001"), nullptr); // a tie in the order still finds an entry
    map_remove(m, "0001");                  // but removal needs an equal text
    EXPECT_EQ(m->count, 3u);
    map_remove(m, "01");
    EXPECT_EQ(keys_of(m).size(), 2u);
    // A caller that needs an exact match in a natural map has to compare the returned key, since
    // the entry found may be "1" or "001".
    MapEntry* tied = map_get(m, "01"); // now only a neighbour that ties in the order
    ASSERT_NE(tied, nullptr);
    EXPECT_STRNE(tied->key, "01");
    map_free(m);
}

TEST(Map, CopyIsDeepAndNeverSharesValues)
{
    StringMap* m = map_new(free_text, copy_text, print_text, MAP_NATURAL);
    map_set(m, "b", text("2"));
    map_set(m, "a", text("1"));
    StringMap* c = map_copy(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, MAP_NATURAL);
    EXPECT_EQ(keys_of(c), keys_of(m));
    for (uint32_t i = 0; i < m->count; ++i) {
        EXPECT_NE(c->entries[i]->value, m->entries[i]->value);
        EXPECT_NE(c->entries[i]->key, m->entries[i]->key);
        EXPECT_STREQ(static_cast<char*>(c->entries[i]->value),
                     static_cast<char*>(m->entries[i]->value));
    }
    // The original goes away before the copy is dumped, so a value or key still shared between
    // them would be read after its release.
    map_free(m);
    testing::internal::CaptureStdout();
    map_dump(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:  1\nb:  2\n");
    map_free(c);

    StringMap* no_copy = map_new(free_text, nullptr, nullptr, 0);
    map_set(no_copy, "k", text("v"));
    // Without a copy function the stored value cannot be duplicated, so copying fails as a whole
    // instead of sharing the pointer.
    EXPECT_EQ(map_copy(no_copy), nullptr);
    map_free(no_copy);
}

// A randomized run against std::map with the same order.
template <typename Less>
void run_against_std_map(uint8_t flags, Less less, const std::string& alphabet, uint32_t seed)
{
    // The fixed seed makes the sequence of operations repeatable, so a failing step can be
    // reproduced.
    std::mt19937 rng(seed);
    released = 0;
    int made = 0;
    StringMap* m = map_new(free_text, copy_text, nullptr, flags);
    std::map<std::string, std::string, Less> model(less);
    // Keys of one to four characters from a small alphabet collide often: five characters allow 5
    // + 25 + 125 + 625 = 780 keys, so 4000 steps hit many existing entries.
    auto random_key = [&] {
        std::string k;
        size_t n = 1 + rng() % 4;
        for (size_t i = 0; i < n; ++i)
            k += alphabet[rng() % alphabet.size()];
        return k;
    };
    for (int step = 0; step < 4000; ++step) {
        std::string key = random_key();
        // Two of the three outcomes set a key and one removes it, so the map grows while removals
        // still hit both present and absent keys.
        switch (rng() % 3) {
        case 0:
        case 1: {
            std::string value = std::to_string(step);
            map_set(m, key.c_str(), text(value.c_str()));
            ++made;
            auto it = model.find(key);
            if (it != model.end())
                it->second = value; // the first key text stays
            else
                model.emplace(key, value);
            break;
        }
        default:
            map_remove(m, key.c_str());
            model.erase(key);
            break;
        }
        // Looking up the key just touched shows at once whether both sides agree on its presence,
        // its first spelling and its latest value.
        MapEntry* e = map_get(m, key.c_str());
        auto it = model.find(key);
        ASSERT_EQ(e != nullptr, it != model.end()) << key;
        if (e) {
            EXPECT_EQ(it->first, e->key);
            EXPECT_EQ(it->second, static_cast<char*>(e->value));
        }
    }
    ASSERT_EQ(m->count, model.size());
    uint32_t i = 0;
    // The model is walked in its sorted order while i steps through the entry array, so one
    // misplaced entry fails here even when lookups still succeed.
    for (const auto& [k, v] : model) {
        EXPECT_EQ(k, m->entries[i]->key);
        EXPECT_EQ(v, static_cast<char*>(m->entries[i]->value));
        ++i;
    }
    StringMap* copy = map_copy(m);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(keys_of(copy), keys_of(m));
    // The count is saved because the copy no longer exists when the totals are compared.
    uint32_t copied = copy->count;
    map_free(copy);
    map_free(m);
    EXPECT_EQ(released, made + int(copied)); // every value released exactly once
}

TEST(Map, RandomizedAgainstStdMap)
{
    auto nocase = [](const std::string& a, const std::string& b) {
        // a-z folded to A-Z (so '_' sorts after letters), bytes compared unsigned
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? c - 32 : (unsigned char)c; };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return up(x) < up(y); });
    };
    // std::string compares its characters as unsigned bytes, so 0x80 sorts after 'z' here, as the
    // map must also do with MAP_CASE.
    auto bytes = [](const std::string& a, const std::string& b) { return a < b; };
    // Under this order "a1" and "A1" are one key, so the model expects the natural map to merge
    // spellings that differ in case, unlike "01" and "1".
    auto natural = [](const std::string& a, const std::string& b) {
        return stricmp_natural(a.c_str(), b.c_str()) < 0;
    };
    auto natural_case = [](const std::string& a, const std::string& b) {
        return strcmp_natural(a.c_str(), b.c_str()) < 0;
    };
    run_against_std_map(0, nocase, "aAbB_z", 1);
    run_against_std_map(MAP_CASE, bytes, "aAbB_z\x80", 2);
    // No '0' in natural keys: runs without leading zeros give a strict order std::map can hold.
    run_against_std_map(MAP_NATURAL, natural, "aAb19", 3);
    run_against_std_map(MAP_CASE | MAP_NATURAL, natural_case, "aAb19", 4);
}

} // namespace
