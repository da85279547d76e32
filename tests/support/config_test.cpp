/*
 * Feeds short texts to the configuration parser and checks the section tree it builds, the text
 * that tree dumps to, and the lookups of keys, numbers and sections. All tests but the last build
 * their tree with parse_text, which wraps the text in a MemFile; the last goes through config_load
 * and a real file. A tree is released with config_free after its last use, while strings from
 * config_get_string belong to the caller and are freed separately.
 */
#include "support/config.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Parses `text` the way config_load parses a file's content.
ConfigSection* parse_text(const std::string& text)
{
    uint8_t* buf = nullptr;
    if (!text.empty()) {
        // Comes from malloc and is not freed here, because the buffer passes to the MemFile and
        // goes with mem_free. An empty text leaves it null with size 0.
        buf = static_cast<uint8_t*>(malloc(text.size()));
        memcpy(buf, text.data(), text.size());
    }
    MemFile* f = mem_open(buf, "r+b", uint32_t(text.size()));
    ConfigSection* tree = config_parse(f, "//", 0, 0);
    // The buffer goes before the tree is used, so names and values in the tree must be copies and
    // not pointers into the text.
    mem_free(f);
    return tree;
}

std::string dump(const ConfigSection* tree)
{
    MemFile* out = mem_open(nullptr, "r+b", 0);
    config_dump_to(out, tree);
    // Built from pointer and size, since the buffer need not end in a zero byte. The copy has to
    // be made before mem_free.
    std::string s(reinterpret_cast<char*>(out->buffer), out->size);
    mem_free(out);
    return s;
}

// The dump is a normal form: one space of indentation per level, no blanks around the equals sign,
// and a section's own keys ahead of its children.
struct Golden {
    const char* name;
    const char* text;
    const char* dump; // null: the text gives no tree
};

// Blanks decide the nesting. In "outdented key", x at column 0 lies left of [B] at column 2, so it
// belongs to A and is dumped before B. In "replaced children", [C] at column 2 lies left of [B] at
// 4 but still inside A, and takes B's place. In "indented first section", column 2 becomes the top
// level, so [C] at column 0 ends the parse and D is lost too. A tab is not indentation but part of
// the key.
const Golden kGolden[] = {
    {"empty file", "", nullptr},
    {"comments only", "// nothing\n   // here\n\n", nullptr},
    {"keys only", "a = 1\nb = 2\n", nullptr},
    {"key before first section", "a = 1\n[A]\n", nullptr},
    {"indented key before first section", "  a = 1\n[A]\n", nullptr},
    {"section without closing bracket", "[A]\n[B\n", nullptr},
    {"empty section name", "[A]\n  []\n", nullptr},
    {"invalid nested level", "[A]\n  [B]\n  [C\n", nullptr},
    {"one section", "[A]\nx = 1\n", "[A]\nx=1\n"},
    {"blanks kept in name", "[ A ]\n", "[ A ]\n"},
    {"text after bracket ignored", "[A] trailing text\nk=v\n", "[A]\nk=v\n"},
    {"comment cuts value", "[A]\nPort = 80 // main port\n", "[A]\nPort=80\n"},
    {"comment inside value", "[A]\nDir = a//b\n", "[A]\nDir=a\n"},
    {"comment cuts section line", "[A//x]\n", nullptr},
    {"later equals in value", "[A]\nKey==v\n", "[A]\nKey==v\n"},
    {"key without equals", "[A]\nFlag\n", "[A]\nFlag=\n"},
    {"empty key", "[A]\n= v\n", "[A]\n=v\n"},
    {"blanks around equals", "[A]\n  k   =   v w  \t\r\n", "[A]\nk=v w\n"},
    {"tab before equals stays in key", "[A]\nk\t= v\n", "[A]\nk\t=v\n"},
    {"tab starts key", "[A]\n\tKey = 1\n", "[A]\n\tKey=1\n"},
    {"crlf lines", "[A]\r\nx = 1\r\n[B]\r\n", "[A]\nx=1\n[B]\n"},
    {"duplicates stay", "[A]\nk=1\nk=2\n[A]\n", "[A]\nk=1\nk=2\n[A]\n"},
    {"nested key belongs to child", "[A]\n  [B]\n  x = 1\n", "[A]\n [B]\n x=1\n"},
    {"outdented key belongs to parent", "[A]\n  [B]\nx = 1\n", "[A]\nx=1\n [B]\n"},
    {"replaced children", "[A]\n    [B]\n  [C]\n", "[A]\n [C]\n"},
    {"siblings and grandchildren",
     "[A]\n a=1\n  [B]\n  b=2\n    [C]\n    c=3\n  [D]\n[E]\n",
     "[A]\na=1\n [B]\n b=2\n  [C]\n  c=3\n [D]\n[E]\n"},
    {"indented first section sets the level", "  [A]\n  [B]\n[C]\n[D]\n", "[A]\n[B]\n"},
    {"outdent at top level ignores rest", "  [A]\n  k=1\n k2=2\n[\n", "[A]\nk=1\n"},
    {"bracket after tab is a key", "[A]\n\t[B]\n", "[A]\n\t[B]=\n"},
    {"no final newline", "[A]\nk = v", "[A]\nk=v\n"},
};

} // namespace

TEST(Config, GoldenTextsAndStableRoundTrip)
{
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.name);
        ConfigSection* tree = parse_text(g.text);
        if (!g.dump) {
            EXPECT_EQ(tree, nullptr);
            // Null in the passing case; if a tree came back against expectation, it is still
            // released.
            config_free(tree);
            continue;
        }
        ASSERT_NE(tree, nullptr);
        std::string first = dump(tree);
        EXPECT_EQ(first, g.dump);
        // The dump is parsed again and must give the same dump, which shows that a single space
        // per level is enough to rebuild the nesting.
        ConfigSection* again = parse_text(first);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(dump(again), first);
        config_free(again);
        config_free(tree);
    }
}

TEST(Config, TreeFieldsAndDepths)
{
    // Columns 0, 2 and 4 become depths 0, 1 and 2: depth counts levels, not blanks. The key x
    // stands at B's column and so belongs to B, leaving A with no keys.
    ConfigSection* tree = parse_text("[A]\n  [B]\n  x = 1\n    [C]\n[D]\n");
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->name, "A");
    EXPECT_EQ(tree->depth, 0u);
    EXPECT_EQ(tree->key_count, 0u);
    ConfigSection* b = tree->children;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->depth, 1u);
    ASSERT_EQ(b->key_count, 1u);
    EXPECT_STREQ(b->keys[0], "x");
    EXPECT_STREQ(b->values[0], "1");
    ASSERT_NE(b->children, nullptr);
    EXPECT_EQ(b->children->depth, 2u);
    ASSERT_NE(tree->next, nullptr);
    EXPECT_STREQ(tree->next->name, "D");
    EXPECT_EQ(tree->next->next, nullptr);
    config_free(tree);
}

TEST(Config, ManyKeysKeepFileOrder)
{
    std::string text = "[A]\n";
    for (int i = 0; i < 100; ++i)
        text += "k" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    ConfigSection* tree = parse_text(text);
    ASSERT_NE(tree, nullptr);
    // Has to stop the test on failure, because the loop below indexes keys up to 99.
    ASSERT_EQ(tree->key_count, 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_STREQ(tree->keys[i], ("k" + std::to_string(i)).c_str());
        // Looks up "K0" for the stored "k0". The largest value is 99 * 7 = 693, below the maximum
        // of 1000, so no number is clamped.
        EXPECT_EQ(config_get_number(tree, ("K" + std::to_string(i)).c_str(), 0, 0, 1000),
                  uint32_t(i * 7));
    }
    config_free(tree);
}

TEST(Config, LookupsWithoutCase)
{
    ConfigSection* tree = parse_text("[Main]\nPort = 80\nport = 81\n\tKey = 1\nName = x y\n");
    ASSERT_NE(tree, nullptr);
    // Of two keys that differ only in case the first wins, so the result is 80 and not 81.
    EXPECT_STREQ(config_get(tree, "PORT"), "80");
    // The line began with a tab, which is part of the stored name; only a lookup that includes the
    // tab finds it.
    EXPECT_EQ(config_get(tree, "Key"), nullptr);
    EXPECT_STREQ(config_get(tree, "\tkey"), "1");
    EXPECT_EQ(config_get(tree, "missing"), nullptr);
    EXPECT_EQ(config_get(nullptr, "Port"), nullptr);

    char* s = config_get_string(tree, "name");
    EXPECT_STREQ(s, "x y");
    free(s);
    // A missing key or a null section gives an allocated empty string rather than null, so the
    // caller frees the result in every case.
    s = config_get_string(tree, "missing");
    EXPECT_STREQ(s, "");
    free(s);
    s = config_get_string(nullptr, "name");
    EXPECT_STREQ(s, "");
    free(s);
    config_free(tree);
}

TEST(Config, NumberTable)
{
    struct Case {
        const char* value; // null: the key is absent
        uint32_t fallback, minimum, maximum, expected;
    };
    // Values are read as signed 32-bit numbers, held at the ends of that range, then clamped as
    // unsigned. So "-1" becomes 4294967295 and is cut to 100, and twenty nines become 2147483647.
    // "inf" in any case gives the maximum, but "infinity" is not that word: it has no digits,
    // counts as 0 and is raised to the minimum 3. The fallback is clamped too: 700 becomes 100.
    const Case cases[] = {
        {"50", 7, 1, 100, 50},
        {"-1", 7, 1, 100, 100},
        {"-1", 7, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"inf", 7, 1, 100, 100},
        {"INF", 7, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"Inf", 7, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"infinity", 7, 3, 100, 3},
        {"abc", 7, 1, 100, 1},
        {"12abc", 7, 1, 100, 12},
        {"+15", 7, 1, 100, 15},
        {"0", 7, 1, 100, 1},
        {"500", 7, 1, 100, 100},
        {"2147483647", 7, 0, 0xFFFFFFFFu, 2147483647u},
        {"99999999999999999999", 7, 0, 0xFFFFFFFFu, 2147483647u},
        {"-2147483648", 7, 0, 0xFFFFFFFFu, 2147483648u},
        {"-99999999999999999999", 7, 0, 0xFFFFFFFFu, 2147483648u},
        {"- 5", 7, 0, 100, 0},
        {nullptr, 7, 1, 100, 7},
        {nullptr, 0, 1, 100, 1},
        {nullptr, 700, 1, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // A null value leaves the section without any key, so the lookup has to use the fallback.
        std::string text = "[S]\n";
        if (c.value)
            text += std::string("n = ") + c.value + "\n";
        ConfigSection* tree = parse_text(text);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(config_get_number(tree, "N", c.fallback, c.minimum, c.maximum), c.expected);
        config_free(tree);
    }
    // Without a section the result is the minimum 3, not the fallback 50.
    EXPECT_EQ(config_get_number(nullptr, "n", 50, 3, 100), 3u);
}

// Three sections are named X, told apart by their id. The search takes the starting section, then
// what is below it, then the sections after it on the same level, and does not climb to a parent.
TEST(Config, FindSectionSearchOrder)
{
    ConfigSection* tree = parse_text("[Top]\n"
                                     "  [X]\n"
                                     "  id = first\n"
                                     "  [Mid]\n"
                                     "    [X]\n"
                                     "    id = nested\n"
                                     "    [Deep]\n"
                                     "[Other]\n"
                                     "  [X]\n"
                                     "  id = later\n");
    ASSERT_NE(tree, nullptr);
    ConfigSection* x = config_find_section(tree, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(config_get(x, "id"), "first");
    ConfigSection* mid = config_find_section(tree, "MID");
    ASSERT_NE(mid, nullptr);
    // From Mid: its own subtree comes first; the X standing before it is never visited.
    EXPECT_STREQ(config_get(config_find_section(mid, "X"), "id"), "nested");
    // mid->children is the nested X itself, so this also shows that the starting section is
    // compared.
    ConfigSection* deep_x = config_find_section(mid->children, "X");
    ASSERT_NE(deep_x, nullptr);
    // Deep is the last section on its level. The X under Other stands later in the file but is not
    // reached, since that would mean going up through Mid.
    EXPECT_EQ(config_find_section(deep_x->next, "X"), nullptr);
    // Started at a nested section: sections before it and above it are not visited.
    ConfigSection* deep = config_find_section(tree, "deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(config_find_section(deep, "Top"), nullptr);
    EXPECT_EQ(config_find_section(deep, "Mid"), nullptr);
    EXPECT_EQ(config_find_section(deep, "X"), nullptr);
    ConfigSection* other = config_find_section(tree, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(config_get(config_find_section(other, "X"), "id"), "later");
    EXPECT_EQ(config_find_section(tree, "none"), nullptr);
    EXPECT_EQ(config_find_section(nullptr, "X"), nullptr);
    config_free(tree);
}

TEST(Config, LoadFromFile)
{
    // A writable array and not a pointer to a literal, because mkdtemp puts the real name in place
    // of the X characters.
    char dir[] = "/tmp/zarnevo-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/test.cfg";
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fputs("// sample\n[Server]\n  Port = 8080\n  [Host]\n  Root = /srv\n", fp);
    fclose(fp);

    ConfigSection* tree = config_load(path.c_str(), "//");
    ASSERT_NE(tree, nullptr);
    // Port is indented below [Server] and belongs to it, while Root stands at the column of [Host]
    // and after it, so it belongs to Host.
    EXPECT_EQ(dump(tree), "[Server]\nPort=8080\n [Host]\n Root=/srv\n");
    config_free(tree);

    EXPECT_EQ(config_load((std::string(dir) + "/missing.cfg").c_str(), "//"), nullptr);
    EXPECT_EQ(config_load(dir, "//"), nullptr) << "a folder is not a configuration file";

    // rmdir removes only an empty folder, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}
