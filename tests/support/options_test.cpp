/*
 * Exercises a command-line option table from building it, through printing its usage text, to
 * parsing arguments against it. A test fills an OptionTable, hands it to options_usage or
 * options_parse, and compares the outcome byte for byte, so column widths, trailing blanks and
 * message wording are all part of the contract. Usage streams are read and released by take, while
 * parse copies a ParsedOptions into plain strings and frees it before any row is compared. The
 * table must be complete before parsing, and one table then serves all the rows of a test.
 */
#include "support/options.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Fills with blanks on the right up to width and never cuts. The size test also keeps width -
// s.size() from wrapping round, since both are unsigned.
std::string pad(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Copies the stream's bytes by length, without relying on a terminator, and leaves the stream to
// its owner. An empty stream gives "" without its buffer being touched.
std::string text_of(MemFile* f)
{
    std::string s = f->size ? std::string(reinterpret_cast<char*>(f->buffer), f->size) : "";
    return s;
}

// Consumes the stream: the text is copied first because mem_free ends the stream's life. The
// stream must not be null, which is why calls expected to return null are compared directly
// instead.
std::string take(MemFile* f)
{
    std::string s = text_of(f);
    EXPECT_EQ(mem_tell(f), f->size) << "the usage stream is positioned at its end";
    mem_free(f);
    return s;
}

// The caller owns the table and must pass it to options_free. EXPECT is used because the ASSERT
// macros only work in functions that return void.
OptionTable* standard_table()
{
    OptionTable* t = options_new();
    EXPECT_EQ(options_add_standard(t), 1);
    return t;
}

// An owned copy of one parse result, so rows can be compared after the result is freed. names[i]
// and values[i] belong together, and a used option without a value has "" in values.
struct Parsed {
    std::vector<std::string> names, values, others;
    std::string letters, errors, folder, file;
};

// Takes args by value because the program name is inserted in front as argv[0], and the caller's
// row must stay as it was. The argument count is therefore one more than the row holds.
Parsed parse(const OptionTable* t, std::vector<const char*> args, const char* program = "prog")
{
    args.insert(args.begin(), program);
    ParsedOptions* p = options_parse(t, int(args.size()), args.data());
    EXPECT_NE(p, nullptr);
    Parsed r;
    // EXPECT_NE only records the failure and goes on, so a null result has to leave here before it
    // is dereferenced.
    if (!p)
        return r;
    for (uint32_t i = 0; i < p->count; ++i) {
        r.names.emplace_back(p->names[i]);
        r.values.emplace_back(p->values[i]);
    }
    for (uint32_t i = 0; i < p->other_count; ++i)
        r.others.emplace_back(p->others[i]);
    r.letters = p->leftover_letters;
    // The errors stream is read with text_of and not take, since it is part of the result that
    // options_result_free releases below.
    r.errors = text_of(p->errors);
    r.folder = p->program_folder;
    r.file = p->program_file;
    EXPECT_STREQ(p->program_path, program);
    options_result_free(p);
    return r;
}

using Strings = std::vector<std::string>;

// Starts with a blank so that it can follow a program name directly. The outer brackets mark an
// option that may be left out; the inner [-] marks a switch that can be given with a trailing
// minus.
const std::string kStandardSyntax = " [-Config=\"myconfig.cfg\"] [-dumpconfig[-]]";

// The syntax line that closes the error text. Each message ends with its own newline, so the
// leading one here makes an empty line between the messages and the syntax.
std::string standard_error_tail(const std::string& program = "prog")
{
    return "\nSyntax:  " + pad(program + kStandardSyntax, 70) + "\n";
}

} // namespace

TEST(Options, StandardUsageIsByteExact)
{
    OptionTable* t = standard_table();
    // The table is 79 characters wide, like its dashes: 12 for the name, 6 blanks and 61 for the
    // description. Continuation lines indent by 12 + 6 = 18. "This option ... onto " is 55
    // characters and "stdout." would make 62, so the line breaks there. A broken line keeps its
    // trailing blank and is not padded; only the last line is filled to 61.
    std::string expected = "Syntax:  " + pad("prog" + kStandardSyntax, 70) + "\n" +
                           "\n\n Option           Description\n" + std::string(79, '-') + "\n" +
                           " -Config    " + "      " +
                           pad("Specifies the configuration file to use.", 61) + "\n\n" +
                           " -dumpconfig" + "      " +
                           "This option dumps an optimized configuration file onto \n" +
                           std::string(18, ' ') + pad("stdout.", 61) + "\n\n";
    EXPECT_EQ(take(options_usage(t, "prog", OPTIONS_USAGE_SYNTAX | OPTIONS_USAGE_TABLE)), expected);
    EXPECT_EQ(take(options_usage(t, "prog", OPTIONS_USAGE_SYNTAX)),
              "Syntax:  " + pad("prog" + kStandardSyntax, 70) + "\n");
    // Asking for no part gives an empty stream, not null; null is kept for a missing table.
    EXPECT_EQ(take(options_usage(t, "prog", 0)), "");
    EXPECT_EQ(options_usage(nullptr, "prog", 3), nullptr);
    options_free(t);

    OptionTable* empty = options_new();
    // A table with no options prints the syntax line alone, without the column heading or the
    // dashes.
    EXPECT_EQ(take(options_usage(empty, "p", 3)), "Syntax:  " + pad("p", 70) + "\n");
    options_free(empty);
}

TEST(Options, SyntaxLineWrapsAfterSeventyCharacters)
{
    OptionTable* t = standard_table();
    // The standard options take 42 characters, so a 28-character name makes a line of 70.
    std::string name70(28, 'n');
    EXPECT_EQ(take(options_usage(t, name70.c_str(), 1)),
              "Syntax:  " + name70 + kStandardSyntax + "\n");
    // One character more gives 29 + 42 = 71, so the line breaks after the last blank that fits.
    // That blank stays at the end of the first line, and the next line is indented by 9, the
    // length of "Syntax:  ".
    std::string name71(29, 'n');
    EXPECT_EQ(take(options_usage(t, name71.c_str(), 1)),
              "Syntax:  " + name71 + " [-Config=\"myconfig.cfg\"] \n" + std::string(9, ' ') +
                  pad("[-dumpconfig[-]]", 70) + "\n");
    // A piece without a blank is cut at 70 characters.
    std::string longname(150, 'x');
    EXPECT_EQ(take(options_usage(t, longname.c_str(), 1)),
              "Syntax:  " + std::string(70, 'x') + "\n" + std::string(9, ' ') +
                  std::string(70, 'x') + "\n" + std::string(9, ' ') +
                  pad(std::string(10, 'x') + " [-Config=\"myconfig.cfg\"] [-dumpconfig[-]]", 70) +
                  "\n");
    options_free(t);
}

TEST(Options, DescriptionsWrapAtSixtyOneCharacters)
{
    OptionTable* t = options_new();
    // The 61-character word just fills a line, while the 62-character one has no blank to break at
    // and is cut, leaving a single b for the next line.
    std::string d61(61, 'a'), d62(62, 'b');
    // The words up to "eleven " take 56 characters, and "twelve" would bring them to 62, so it
    // moves to the second line.
    std::string words = "one two three four five six seven eight nine ten eleven twelve "
                        "thirteen fourteen fifteen sixteen seventeen";
    ASSERT_EQ(options_add(t, "exact", nullptr, OPT_KEYWORD, d61.c_str(), nullptr), 1);
    // With its dash the name is cut to 11 characters, "-averyveryl", to keep the column width.
    ASSERT_EQ(options_add(t, "averyverylongname", nullptr, OPT_SWITCH, d62.c_str(), nullptr), 1);
    ASSERT_EQ(options_add(t, "w", nullptr, OPT_LETTER, words.c_str(), nullptr), 1);
    // With no kind flag the entry has no name column at all: six blanks and then the description.
    ASSERT_EQ(options_add(t, "listed", nullptr, 0, "Only listed.", nullptr), 1);
    // A keyword shows a blank where the other kinds have their dash, hence the two blanks before
    // "exact".
    std::string expected = "\n\n Option           Description\n" + std::string(79, '-') + "\n" +
                           "  exact     " + "      " + d61 + "\n\n" +
                           " -averyveryl" + "      " + std::string(61, 'b') + "\n" +
                           std::string(18, ' ') + pad("b", 61) + "\n\n" +
                           " -w         " + "      " +
                           "one two three four five six seven eight nine ten eleven \n" +
                           std::string(18, ' ') + pad("twelve thirteen fourteen fifteen sixteen seventeen", 61) +
                           "\n\n" + "      " + pad("Only listed.", 61) + "\n\n";
    EXPECT_EQ(take(options_usage(t, "p", OPTIONS_USAGE_TABLE)), expected);
    options_free(t);
}

// An option's brackets close only after everything that depends on it, so A encloses B, D and F,
// and B encloses C. E and F lack OPT_OPTIONAL and stand without brackets of their own.
TEST(Options, SyntaxLineBracketsFollowTheDependencyTrees)
{
    OptionTable* t = options_new();
    ASSERT_EQ(options_add(t, "A", nullptr, OPT_KEYWORD | OPT_OPTIONAL, "a", nullptr), 1);
    ASSERT_EQ(options_add(t, "B", nullptr, OPT_KEYWORD | OPT_OPTIONAL, "b", "A"), 1);
    ASSERT_EQ(options_add(t, "C", nullptr, OPT_KEYWORD | OPT_OPTIONAL, "c", "B"), 1);
    ASSERT_EQ(options_add(t, "D", nullptr, OPT_KEYWORD | OPT_OPTIONAL, "d", "A"), 1);
    ASSERT_EQ(options_add(t, "E", nullptr, OPT_KEYWORD, "e", "D"), 1);
    ASSERT_EQ(options_add(t, "F", nullptr, OPT_KEYWORD, "f", "A"), 1);
    ASSERT_EQ(options_add(t, "v", nullptr, OPT_LETTER, "v", nullptr), 1);
    // The two optional flags bracket different things: OPT_OPTIONAL the whole option,
    // OPT_VALUE_OPTIONAL only the value part, which gives [-Out[="x.txt"]].
    ASSERT_EQ(options_add(t, "Out", "x.txt", OPT_VALUE | OPT_VALUE_OPTIONAL | OPT_OPTIONAL, "o",
                          nullptr),
              1);
    ASSERT_EQ(options_add(t, "Level", nullptr, OPT_VALUE, "l", nullptr), 1);
    ASSERT_EQ(options_add(t, "fast", nullptr, OPT_SWITCH, "s", nullptr), 1);
    EXPECT_EQ(take(options_usage(t, "p", 1)),
              "Syntax:  " +
                  pad("p [A [B [C]] [D E] F] -v [-Out[=\"x.txt\"]] -Level=\"\" -fast[-]", 70) +
                  "\n");
    options_free(t);
}

// A dependent option must be added while the tree of its requirement is still the latest one. C
// has no requirement and starts a new tree, so D can no longer join A, but E can still join C.
TEST(Options, AddRefusals)
{
    OptionTable* t = options_new();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(options_add(t, "A", nullptr, OPT_KEYWORD, "a", nullptr), 1);
    EXPECT_EQ(options_add(t, "B", nullptr, OPT_KEYWORD, "b", "A"), 1);
    EXPECT_EQ(options_add(t, "C", nullptr, OPT_KEYWORD, "c", nullptr), 1);
    EXPECT_EQ(options_add(t, "D", nullptr, OPT_KEYWORD, "d", "A"), 0) << "A's tree is closed";
    EXPECT_EQ(options_add(t, "E", nullptr, OPT_KEYWORD, "e", "C"), 1);
    EXPECT_EQ(options_add(t, "F", nullptr, OPT_KEYWORD, "f", "missing"), 1)
        << "an unknown requirement is no requirement";
    // Duplicates are found by exact name whatever their kind, so "A" is refused here while "a" is
    // accepted as another option.
    EXPECT_EQ(options_add(t, "A", nullptr, OPT_SWITCH, "again", nullptr), 0);
    EXPECT_EQ(options_add(t, "a", nullptr, OPT_SWITCH, "other case", nullptr), 1);
    EXPECT_EQ(options_add(t, "xy", nullptr, OPT_LETTER, "two letters", nullptr), 0);
    EXPECT_EQ(options_add(t, "x", nullptr, OPT_LETTER, "one letter", nullptr), 1);
    // x is the latest root, so its tree is open; the refusal comes from x being a letter option,
    // which cannot be a requirement.
    EXPECT_EQ(options_add(t, "G", nullptr, OPT_SWITCH, "needs a letter", "x"), 0);
    EXPECT_EQ(options_add(t, nullptr, nullptr, OPT_SWITCH, "d", nullptr), 0);
    EXPECT_EQ(options_add(t, "H", nullptr, OPT_SWITCH, nullptr, nullptr), 0);
    EXPECT_EQ(options_add(nullptr, "H", nullptr, OPT_SWITCH, "d", nullptr), 0);
    // Accepted in order are A, B, C, E, F, a and x; a refused call leaves no entry behind.
    ASSERT_EQ(t->count, 7u);
    // requirement holds the index of the needed option: B at 1 points to A at 0, and E at 3 to C
    // at 2. F at 4 points to itself, which stands for no requirement.
    EXPECT_EQ(t->requirement[1], 0u);
    EXPECT_EQ(t->requirement[3], 2u);
    EXPECT_EQ(t->requirement[4], 4u);
    EXPECT_STREQ(t->defaults[0], "");
    options_free(t);
}

TEST(Options, StandardTableSpellings)
{
    OptionTable* t = standard_table();
    const std::string option_error =
        "Option Error:  The '-Config' option requires a value to be used.\n" +
        standard_error_tail();
    struct Case {
        std::vector<const char*> args;
        Strings names, values, others;
        std::string letters, errors;
    };
    // Value options match in any case, switches only in exact case. Unmatched dash words go to
    // letters, or to others when "=" is involved. The first use of an option wins. A name ending
    // in "=" claims the next argument even if that looks like an option, so in "-foo= -dumpconfig"
    // the switch is not recognised. Names come back in table order, not in the order typed.
    const Case cases[] = {
        {{"-config=x.cfg"}, {"-Config"}, {"x.cfg"}, {}, "", ""},
        {{"-CONFIG=x.cfg"}, {"-Config"}, {"x.cfg"}, {}, "", ""},
        {{"-Config", "=x.cfg"}, {"-Config"}, {"x.cfg"}, {}, "", ""},
        {{"-Config=", "x.cfg"}, {"-Config"}, {"x.cfg"}, {}, "", ""},
        {{"-Config", "=", "x.cfg"}, {"-Config"}, {"x.cfg"}, {}, "", ""},
        {{"-Config=", "-dumpconfig"}, {"-Config"}, {"-dumpconfig"}, {}, "", ""},
        {{"-Config=a=b"}, {"-Config"}, {"a=b"}, {}, "", ""},
        {{"-Config"}, {}, {}, {}, "", option_error},
        {{"-Config="}, {}, {}, {}, "", option_error},
        {{"-Config", "="}, {}, {}, {"="}, "", option_error},
        {{"-dumpconfig"}, {"-dumpconfig"}, {""}, {}, "", ""},
        {{"-dumpconfig-"}, {"-dumpconfig"}, {"-"}, {}, "", ""},
        {{"-DumpConfig"}, {}, {}, {}, "DumpConfig", ""},
        {{"-dumpconfigs"}, {}, {}, {}, "dumpconfigs", ""},
        {{"-Config=a", "-Config=b"}, {"-Config"}, {"a"}, {"-Config=b"}, "", ""},
        {{"-xyz"}, {}, {}, {}, "xyz", ""},
        {{"word", "-ab", "-c"}, {}, {}, {"word"}, "abc", ""},
        {{"-dumpconfig", "=x"}, {}, {}, {"-dumpconfig", "=x"}, "", ""},
        {{"-foo=", "-dumpconfig"}, {}, {}, {"-foo="}, "dumpconfig", ""},
        {{"-other=1", "-dumpconfig", "-Config=c"},
         {"-Config", "-dumpconfig"},
         {"c", ""},
         {"-other=1"},
         "",
         ""},
        {{"-dumpconfig", "-Config", "-dumpconfig-"},
         {"-dumpconfig"},
         {""},
         {},
         "dumpconfig-",
         option_error},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const char* a : c.args)
            trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        Parsed r = parse(t, c.args);
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.others, c.others);
        EXPECT_EQ(r.letters, c.letters);
        EXPECT_EQ(r.errors, c.errors);
    }
    options_free(t);
}

TEST(Options, ErrorSyntaxLineNamesTheProgramFile)
{
    OptionTable* t = standard_table();
    Parsed r = parse(t, {"-Config"}, "/opt/zarnevo/bin/cgirunner");
    EXPECT_EQ(r.errors, "Option Error:  The '-Config' option requires a value to be used.\n" +
                            standard_error_tail("cgirunner"));
    options_free(t);
}

// The path is split after its last slash or backslash, whichever comes later, and the folder keeps
// that separator. A bare name gets "./" as folder, and a path ending in a separator has an empty
// file name.
TEST(Options, ProgramFolderAndFile)
{
    OptionTable* t = standard_table();
    struct Case {
        const char* argv0;
        const char* folder;
        const char* file;
    };
    const Case cases[] = {
        {"prog.exe", "./", "prog.exe"},
        {"C:\\srv\\prog.exe", "C:\\srv\\", "prog.exe"},
        {"/usr/lib/zarnevo/ZarnevoGUI", "/usr/lib/zarnevo/", "ZarnevoGUI"},
        {"./prog", "./", "prog"},
        {"dir/", "dir/", ""},
        {"a\\b/c", "a\\b/", "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        Parsed r = parse(t, {}, c.argv0);
        EXPECT_EQ(r.folder, c.folder);
        EXPECT_EQ(r.file, c.file);
    }
    options_free(t);
}

TEST(Options, NumericValues)
{
    OptionTable* t = options_new();
    ASSERT_EQ(options_add(t, "Port", nullptr, OPT_VALUE | OPT_NUMERIC, "p", nullptr), 1);
    ASSERT_EQ(options_add(t, "Wait", nullptr, OPT_VALUE | OPT_NUMERIC | OPT_VALUE_OPTIONAL, "w",
                          nullptr),
              1);
    const std::string syntax = "\nSyntax:  " + pad("prog -Port=\"\" -Wait[=\"\"]", 70) + "\n";
    const std::string refused =
        "Validation Error:  The '-Port' option requires the value to be a number.\n";
    struct Case {
        std::vector<const char*> args;
        Strings names, values, others;
        std::string errors;
    };
    // Only the start of a value has to look numeric, so "12abc" passes and "abc" does not. An
    // empty value given to -Port is refused, but -Wait without "=" has no value to check. Leaving
    // out -Port is no error, because it lacks OPT_REQUIRED, although the syntax line shows it
    // without brackets.
    const Case cases[] = {
        {{"-Port=12abc"}, {"-Port"}, {"12abc"}, {}, ""},
        {{"-Port=-5"}, {"-Port"}, {"-5"}, {}, ""},
        {{"-Port=+5"}, {"-Port"}, {"+5"}, {}, ""},
        {{"-Port=.5"}, {"-Port"}, {".5"}, {}, ""},
        {{"-Port", "=", "-5"}, {"-Port"}, {"-5"}, {}, ""},
        {{"-Port=abc"}, {}, {}, {}, refused + syntax},
        {{"-Port=", ""}, {}, {}, {}, refused + syntax},
        {{"-Wait"}, {"-Wait"}, {""}, {}, ""},
        {{"-Wait", "-Port=1"}, {"-Port", "-Wait"}, {"1", ""}, {}, ""},
        {{"-Wait=x"},
         {},
         {},
         {},
         "Validation Error:  The '-Wait' option requires the value to be a number.\n" + syntax},
        {{"-wait", "=", "3"}, {"-Wait"}, {"3"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() ? c.args[0] : "");
        Parsed r = parse(t, c.args);
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.others, c.others);
        EXPECT_EQ(r.errors, c.errors);
    }
    options_free(t);
}

TEST(Options, DependenciesAndRequiredOptions)
{
    OptionTable* t = options_new();
    ASSERT_EQ(options_add(t, "install", nullptr, OPT_KEYWORD | OPT_OPTIONAL, "i", nullptr), 1);
    // OPT_REQUIRED on a dependent option applies only when its requirement is used: without
    // install, a missing -name is not reported.
    ASSERT_EQ(options_add(t, "name", nullptr, OPT_VALUE | OPT_REQUIRED, "n", "install"), 1);
    ASSERT_EQ(options_add(t, "v", nullptr, OPT_LETTER, "v", "install"), 1);
    ASSERT_EQ(options_add(t, "q", nullptr, OPT_LETTER, "q", nullptr), 1);
    ASSERT_EQ(options_add(t, "mode", nullptr, OPT_SWITCH | OPT_REQUIRED, "m", nullptr), 1);
    ASSERT_EQ(options_add(t, "go", nullptr, OPT_KEYWORD, "g", "mode"), 1);
    const std::string syntax =
        "\nSyntax:  " + pad("prog [install -name=\"\" -v] -q -mode[-] go", 70) + "\n";
    struct Case {
        std::vector<const char*> args;
        Strings names, values, others;
        std::string letters, errors;
    };
    // Letters are reported after all other options, so -v follows go although it was added
    // earlier. Missing required options are reported after the refusals. From "-vqz -q" the first
    // q is used, the refused v is still consumed, and z and the second q are left as "zq".
    const Case cases[] = {
        {{"INSTALL", "-mode", "-name", "=", "svc", "-vq", "go"},
         {"install", "-name", "-mode", "go", "-v", "-q"},
         {"", "svc", "", "", "", ""},
         {},
         "",
         ""},
        // The argument found for an option is consumed even when the option is refused.
        {{"-name=x", "go"},
         {},
         {},
         {},
         "",
         "Dependency Error:  The '-name' option requires the 'install' option to be used.\n"
         "Dependency Error:  The 'go' option requires the '-mode' option to be used.\n"
         "Dependency Error:  The '-mode' option is required.\n" +
             syntax},
        {{"install", "-mode"},
         {"install", "-mode"},
         {"", ""},
         {},
         "",
         "Dependency Error:  The '-name' option is required when the 'install' option is "
         "used.\n" +
             syntax},
        {{"-mode", "-vqz", "-q"},
         {"-mode", "-q"},
         {"", ""},
         {},
         "zq",
         "Dependency Error:  The '-v' option requires the 'install' option to be used.\n" +
             syntax},
        // A value option's value is stepped over by the keyword search.
        {{"-mode", "-name=", "go"},
         {"-mode"},
         {""},
         {"go"},
         "",
         "Dependency Error:  The '-name' option requires the 'install' option to be used.\n" +
             syntax},
        {{"-mode", "-other", "=", "go"}, {"-mode"}, {""}, {"-other", "=", "go"}, "", ""},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const char* a : c.args)
            trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        Parsed r = parse(t, c.args);
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.others, c.others);
        EXPECT_EQ(r.letters, c.letters);
        EXPECT_EQ(r.errors, c.errors);
    }
    options_free(t);
}

// The kind passed to options_get picks the comparison: values and keywords ignore case, switches
// and letters do not. A used option without a value gives "", while null means it was not used, so
// callers must tell the two apart.
TEST(Options, GetComparesLikeTheParser)
{
    OptionTable* t = standard_table();
    ASSERT_EQ(options_add(t, "start", nullptr, OPT_KEYWORD, "s", nullptr), 1);
    ASSERT_EQ(options_add(t, "k", nullptr, OPT_LETTER, "k", nullptr), 1);
    const char* argv[] = {"prog", "-Config=a.cfg", "-dumpconfig-", "Start", "-k"};
    ParsedOptions* p = options_parse(t, 5, argv);
    ASSERT_NE(p, nullptr);
    // The errors stream exists even when there is nothing to report; success shows as size 0, not
    // as a null pointer.
    EXPECT_EQ(p->errors->size, 0u);
    EXPECT_STREQ(options_get(p, "-config", OPT_VALUE | OPT_OPTIONAL), "a.cfg");
    EXPECT_STREQ(options_get(p, "-dumpconfig", OPT_SWITCH | OPT_OPTIONAL), "-");
    EXPECT_EQ(options_get(p, "-DumpConfig", OPT_SWITCH | OPT_OPTIONAL), nullptr);
    EXPECT_STREQ(options_get(p, "START", OPT_KEYWORD), "");
    EXPECT_STREQ(options_get(p, "-k", OPT_LETTER), "");
    EXPECT_EQ(options_get(p, "-K", OPT_LETTER), nullptr);
    EXPECT_EQ(options_get(p, "-missing", OPT_VALUE), nullptr);
    EXPECT_EQ(options_get(nullptr, "-k", OPT_LETTER), nullptr);
    options_result_free(p);

    // With a count of 0 there is not even a program name, and the parse gives null instead of an
    // empty result.
    EXPECT_EQ(options_parse(t, 0, argv), nullptr);
    EXPECT_EQ(options_parse(nullptr, 1, argv), nullptr);
    options_result_free(nullptr);
    options_free(nullptr);
    options_free(t);
}
