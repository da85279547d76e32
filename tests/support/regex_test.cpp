#include "support/regex.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Span = std::pair<uint32_t, uint32_t>;

// What a match gave: "error" (null), "none" (no match) or the capturing groups' spans.
struct Outcome {
    bool error = false;
    bool matched = false;
    std::vector<Span> captures;
};

Outcome run(const char* pattern, const std::string& subject, uint8_t flags = 0)
{
    Outcome o;
    RegexMatch* m = regex_match(pattern, flags, subject.data(), uint32_t(subject.size()));
    if (!m) {
        o.error = true;
        return o;
    }
    o.matched = m->matched;
    for (uint32_t i = 0; i < m->record_count; ++i)
        if (m->records[i].kind == REGEX_RECORD_CAPTURE)
            o.captures.emplace_back(m->records[i].subject_start, m->records[i].subject_end);
    if (!m->matched) {
        EXPECT_EQ(m->records, nullptr);
        EXPECT_EQ(m->record_count, 0u);
    }
    regex_match_free(m);
    return o;
}

std::string describe(const Outcome& o)
{
    if (o.error)
        return "error";
    if (!o.matched)
        return "none";
    std::string s = "match";
    for (const Span& c : o.captures)
        s += " " + std::to_string(c.first) + "-" + std::to_string(c.second);
    return s;
}

struct Case {
    const char* pattern;
    std::string subject;
    uint8_t flags;
    const char* expected; // "error", "none", or "match" followed by each capture's span
};

void check(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(describe(run(c.pattern, c.subject, c.flags)), c.expected)
            << "pattern '" << c.pattern << "' subject '" << c.subject << "' flags " << int(c.flags);
}

TEST(Regex, AlternationIsTriedInOrder)
{
    check({
        {"(a|b)c", "bc", 0, "match 0-1"},
        {"(ab|ac)d", "acd", 0, "match 0-2"},   // the first alternative fails at its second letter
        {"(a|ab)", "ab", 0, "match 0-1"},      // the first that completes wins, not the longest
        {"(a|ab)c", "abc", 0, "match 0-2"},    // the rest failing sends the matcher back into the group
        {"x|(y)", "y", 0, "match 0-1"},
        {"(a)|(b)", "b", 0, "match 0-1"},      // groups of an alternative that failed leave no record
        {"a|", "b", 0, "match"},               // an empty alternative matches at once
        {"(b)", "ab", 0, "match 1-2"},         // start positions are tried in turn
        {"^(b)", "ab", 0, "none"},
        {"(a|b|c)+", "cab", 0, "match 0-1 1-2 2-3"}, // one record per iteration
    });
}

TEST(Regex, Quantifiers)
{
    check({
        {"(a*)(a*)", "aaa", 0, "match 0-3 3-3"},
        {"(a+)(a+)", "aaa", 0, "match 0-2 2-3"},
        {"^(a?)(a)$", "a", 0, "match 0-0 0-1"},
        {"^a{3}$", "aaa", 0, "match"},
        {"^a{3}$", "aa", 0, "none"},
        {"^a{3}$", "aaaa", 0, "none"},
        {"^a{2,3}$", "aaa", 0, "match"},
        {"^a{2,3}$", "aaaa", 0, "none"},
        {"^a{2,}$", "aaaaaaa", 0, "match"},
        {"^a{2,}$", "a", 0, "none"},
        {"^a{,2}$", "aa", 0, "match"},        // missing digits count as 0
        {"^a{,2}$", "aaa", 0, "none"},
        {"^a{0}$", "aaaa", 0, "match"},       // a maximum of 0 means no limit
        {"^(ab){2}$", "abab", 0, "match 0-2 2-4"},
        {"^(ab){2}$", "ab", 0, "none"},
        {"^(a|ab)*c$", "abac", 0, "match 0-2 2-3"},
        {"^(a*)*b$", "aab", 0, "match 0-2 2-2"}, // an empty iteration ends the repetition
        {"^(a?){3}$", "a", 0, "match 0-1 1-1"},
        {"a}", "a}", 0, "match"},              // '}' and ']' stand for themselves
        {"]", "]", 0, "match"},
    });
}

TEST(Regex, ClassesAndEscapes)
{
    check({
        {"[a-c]", "b", 0, "none"}, // no ranges: '-' is a byte like any other
        {"[a-c]", "-", 0, "match"},
        {"^[abc]+$", "cab", 0, "match"},
        {"[^ab]", "a", 0, "none"},
        {"[^ab]", "\xE9", 0, "match"},
        {"[^a|b]", "b", 0, "match"},    // a union of parts: not-a, or b
        {"[^a|^b]", "a", 0, "match"},
        {"[^]", "\n", 0, "match"},      // just '^' matches every byte
        {"[]", "a", 0, "none"},
        {"[\\d|x]", "7", 0, "match"},
        {"[\\d|x]", "y", 0, "none"},
        {"[\\.]", ".", 0, "match"},
        {"[.]", "a", 0, "none"},        // a dot in a class is the dot
        {"[\\]]", "]", 0, "match"},
        {"[(|)]", ")", 0, "match"},
        {"\\d+", "ab12", 0, "match"},
        {"^\\D$", "5", 0, "none"},
        {"^\\w+$", "aZ0_", 0, "match"},
        {"\\W", "\xE9", 0, "match"},
        {"\\s", "\x1b", 0, "match"},
        {"\\s", std::string(1, '\0'), 0, "match"},
        {"\\s", "\x0b", 0, "none"},     // the vertical tab is not in the class
        {"^\\S$", "x", 0, "match"},
        {"^\\a\\f\\n\\r\\t\\e$", "\a\f\n\r\t\x1b", 0, "match"},
        {"^a\\0b$", std::string("a\0b", 3), 0, "match"},
        {"^\\x41\\x7e$", "A~", 0, "match"},
        {"^\\b\\1\\.$", "b1.", 0, "match"}, // no word boundaries, no back-references
        {"\\.", "a", 0, "none"},
        {".", "\xE9", 0, "match"},
        {".", "\n", 0, "match"},
        {".", "\n", REGEX_MULTILINE, "none"},
        {"^$", "", 0, "match"},
    });
}

TEST(Regex, CaseFlags)
{
    check({
        {"^abc$", "aBC", REGEX_CASELESS, "match"},
        {"^[ab]$", "B", REGEX_CASELESS, "match"},
        {"^[^ab]$", "B", REGEX_CASELESS, "none"},
        {"^\\A$", "a", REGEX_CASELESS, "none"}, // escapes are not folded
        {"^\xE9$", "\xC9", REGEX_CASELESS, "none"},
        {"^a(?i)b$", "aB", 0, "match"},
        {"^A(?i)b$", "aB", 0, "none"},
        {"^(?i:a)b$", "Ab", 0, "match"},
        {"^(?i:a)b$", "AB", 0, "none"},
        {"^(a(?i)b)c$", "aBc", 0, "match 0-2"}, // to the end of the enclosing group
        {"^(a(?i)b)c$", "aBC", 0, "none"},
        {"^a(?i)b|c$", "C", 0, "match"},        // the rest of the pattern, other alternatives too
        {"^(?-i)a$", "A", REGEX_CASELESS, "none"},
        {"^(?i-i)a$", "A", 0, "none"},
        {"^(?x)a b$", "a b", 0, "match"},
    });
}

TEST(Regex, LineFlags)
{
    check({
        {"^b", "a\nb", 0, "none"},
        {"^b", "a\nb", REGEX_MULTILINE, "match"},
        {"(?m)^b", "a\nb", 0, "match"},
        {"a$", "a\nb", 0, "none"},
        {"a$", "a\n", 0, "none"},
        {"(?m)a$", "a\nb", 0, "match"},
        {"(?m)(?s).", "\n", 0, "match"}, // 's' clears line mode
        {"(?-s).", "\n", 0, "none"},     // '-s' sets it
        {"a(?#comment (nested) \\) still)b", "ab", 0, "match"},
    });
}

TEST(Regex, PatternErrors)
{
    for (const char* pattern :
         {"*a", "a**", "a*?", "a+*", "a{2}*", "^*", "$+", "(?i)*", "(?#c)*", "(b|*)", "a)", "(", "a(",
          "(?", "(?z)", "(?i", "(?i!)", "(a", "(a|b", "[a", "[a\\", "a\\", "a{2", "a{2,x}", "()*",
          "(?:)+", "[]*", "[]{1,}", "\\x*", "(?#unclosed"})
        EXPECT_TRUE(run(pattern, "aaaa").error) << pattern;
    // Bounded quantifiers on things that take nothing are not faults.
    EXPECT_EQ(describe(run("()?x", "x")), "match 0-0");
    EXPECT_EQ(describe(run("^[]{0,1}x$", "x")), "match");
}

TEST(Regex, PatternErrorsCountWhereMatchingReachesThem)
{
    check({
        {"a|*", "a", 0, "match"},
        {"a|*", "b", 0, "error"},
        {"a|(", "a", 0, "match"},
        {"a|[", "a", 0, "match"},
        {"a|b)", "a", 0, "match"},
        {"a|b)", "b", 0, "error"},
        {"(a|b**)c", "ac", 0, "match 0-1"}, // the faulty alternative is never tried
        {"(a|b**)c", "bc", 0, "error"},
        {"(a|b+*)c", "zz", 0, "none"},      // tried, but it fails before the fault
        {"(a|b**)c", "zz", 0, "error"},     // "b*" takes nothing and goes on to the fault
        {"(|*)", "a", 0, "match 0-0"},
        {"x(a|b", "y", 0, "none"},
        {"x(a|b", "xa", 0, "error"},        // leaving a group without ')'
        {"(a)b(", "ab", 0, "error"},
    });
}

TEST(Regex, SkippedGroupsLeaveEmptyRecords)
{
    check({
        {"(a)?(b)", "b", 0, "match 0-0 0-1"},
        {"x((y)(z))?w", "xw", 0, "match 1-1 1-1 1-1"},
        {"(?:(a)|(b))", "b", 0, "match 0-1"},
        {"(a)*b", "b", 0, "match 0-0"},
        {"(a(b)?)+c", "aabc", 0, "match 0-1 1-1 1-3 2-3"},
    });
    // The records carry the bookkeeping of each element.
    RegexMatch* m = regex_match("x(?:a|(b)){2,5}", 0, "xab", 3);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->matched, 1);
    std::vector<std::string> kinds;
    for (uint32_t i = 0; i < m->record_count; ++i)
        kinds.push_back(std::to_string(m->records[i].kind) + "@" + std::to_string(m->records[i].subject_start) +
                        "-" + std::to_string(m->records[i].subject_end) + "d" +
                        std::to_string(m->records[i].depth) + "c" + std::to_string(m->records[i].count));
    EXPECT_EQ(kinds, (std::vector<std::string>{"2@0-1d0c1", "1@1-2d1c0", "2@1-2d1c1", "1@2-3d1c1", "0@2-3d2c0",
                                               "2@2-3d2c1"}));
    EXPECT_EQ(m->records[1].pattern_start, 3); // the ':' of the non-capturing group
    EXPECT_EQ(m->records[1].pattern_end, 14);  // the '}' of its quantifier
    EXPECT_EQ(m->records[1].minimum, 2u);
    EXPECT_EQ(m->records[1].maximum, 5u);
    regex_match_free(m);
}

TEST(Regex, ExecuteMatchesAStreamsContent)
{
    MemFile* f = mem_open(nullptr, "r+b", 0);
    ASSERT_NE(f, nullptr);
    mem_write("abc\0def", 7, 1, f);
    RegexMatch* m = regex_execute("c\\0(d)", 0, f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->matched, 1);
    regex_match_free(m);
    EXPECT_EQ(regex_execute("a", 0, nullptr), nullptr);
    regex_match_free(nullptr);
    mem_free(f);
}

TEST(Regex, HostileInputIsBounded)
{
    // Exponential backtracking, each bounded by the step budget: no match, never a hang.
    std::string as(30000, 'a');
    check({
        {"(a*)*b", as, 0, "none"},
        {"(a|aa)*c", as, 0, "none"},
        {"^(a+a+)+$", as + "!", 0, "none"},
        {"(?:.*.*.*)*x", as, 0, "none"},
    });
    // Longer than the matcher looks at.
    std::string mb(1 << 20, 'a');
    EXPECT_EQ(describe(run("a", mb)), "none");
    // A deeply nested pattern and long repetitions do not grow the call stack.
    std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
    Outcome o = run(deep.c_str(), "a");
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.captures.size(), 100000u);
    std::string ab;
    for (int i = 0; i < 30000; ++i)
        ab += "ab";
    EXPECT_EQ(describe(run("^(?:a|b)*$", ab)), "match");
}

} // namespace
