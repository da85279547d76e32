/*
 * Keeps a table of declared options, matches an argument vector against it in passes, and renders
 * the same table as usage text. options_add appends to parallel arrays, and the tree order it
 * enforces lets syntax_line nest its brackets in one sweep. options_parse drives a Parser:
 * first_pass takes keywords, switches and value options, letter_pass breaks up the '-' arguments
 * still free, and required_pass comes last because it needs the final state of every option. The
 * passes share the consumed and given vectors and one error stream. What they collect is then
 * copied to the heap for the result.
 */
#include "support/options.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/ascii.h"

namespace {

// The order is the priority: flags of OPT_KEYWORD | OPT_VALUE (1 + 4 = 5) give OPT_KEYWORD,
// because option_kind returns the first bit that matches.
constexpr uint8_t kKinds[] = {OPT_KEYWORD, OPT_SWITCH, OPT_VALUE, OPT_LETTER};

// The kind bit of an option's flags, or 0 for an option that is only listed.
uint8_t option_kind(uint8_t flags)
{
    for (uint8_t k : kKinds) {
        if (flags & k)
            return k;
    }
    return 0;
}

// Takes a null list, so a half-built result or an empty table can be released through it. The
// first n entries must be heap strings or null.
void free_strings(char** list, uint32_t n)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < n; ++i)
        free(list[i]);
    free(list);
}

// A heap array of heap copies; null when memory runs out. An empty list gives a one-slot array
// so that a result's arrays are never null.
char** copy_strings(const std::vector<std::string>& list)
{
    auto* out = static_cast<char**>(calloc(list.empty() ? 1 : list.size(), sizeof(char*)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
        out[i] = mem_copy_text(list[i]);
        if (!out[i]) {
            // Slots 0 to i - 1 hold copies at this point, so i is the number of strings to release
            // along with the array.
            free_strings(out, uint32_t(i));
            return nullptr;
        }
    }
    return out;
}

// The comparison is exact, so "Config" and "config" count as two names here, although value
// options are matched without case when parsing.
int option_index(const OptionTable* t, const char* name)
{
    for (uint32_t i = 0; i < t->count; ++i) {
        if (strcmp(t->names[i], name) == 0)
            return int(i);
    }
    return -1;
}

// The walk ends at an option whose requirement is its own index. It cannot loop, because
// options_add links an option only to one already in the table, so each step goes to a lower
// index.
uint32_t chain_root(const OptionTable* t, uint32_t i)
{
    while (t->requirement[i] != i)
        i = t->requirement[i];
    return i;
}

// The start itself counts as part of its chain. With option 2 requiring 1 and 1 requiring 0, the
// chain from 2 holds 2, 1 and 0.
bool on_chain(const OptionTable* t, uint32_t start, uint32_t wanted)
{
    for (uint32_t i = start;; i = t->requirement[i]) {
        if (i == wanted)
            return true;
        if (t->requirement[i] == i)
            return false;
    }
}

// Grows every array of the table by one slot. Returns false (the table unchanged in use) when
// memory runs out; arrays that did grow stay valid.
bool table_grow(OptionTable* t)
{
    // The size comes from count, not from a stored capacity. After a failure halfway, the next
    // call simply asks for the same size again for the arrays that had already grown.
    size_t n = size_t(t->count) + 1;
    auto grow = [n](auto*& array) {
        auto* p = static_cast<std::remove_reference_t<decltype(*array)>*>(
            realloc(array, n * sizeof(*array)));
        if (!p)
            return false;
        // Stored at once, since realloc has released the old block; a later array failing must not
        // leave the table with a stale pointer.
        array = p;
        return true;
    };
    return grow(t->names) && grow(t->defaults) && grow(t->flags) && grow(t->descriptions) &&
           grow(t->requirement);
}

// --- usage text ---------------------------------------------------------------------------

// Writes `text` cut into pieces of at most `width` characters. A piece ends after the last blank
// within its width (the blanks that follow are skipped) and is written unpadded; a piece without
// a blank is cut at the width, and it and the last piece are padded to the width. The first
// piece follows `first_indent`, the others `indent`.
void write_wrapped(MemFile* out, const char* text, int width, const char* first_indent,
                   const char* indent)
{
    const char* p = text;
    const char* lead = first_indent;
    // With width 5, "abc def ghi" gives "abc ", then "def ", then "ghi" padded to five. Each turn
    // moves p forward by at least one character as long as width is positive, so the loop ends.
    while (strlen(p) > size_t(width)) {
        int cut = width;
        while (cut > 0 && p[cut - 1] != ' ')
            --cut;
        if (cut == 0) {
            mem_printf(out, "%s%-*.*s\n", lead, width, width, p);
            p += width;
        } else {
            mem_printf(out, "%s%-*.*s\n", lead, cut, cut, p);
            p += cut;
            while (*p == ' ')
                ++p;
        }
        lead = indent;
    }
    // Reached for empty text too, so at least one line is written in every case.
    mem_printf(out, "%s%-*.*s\n", lead, width, width, p);
}

// Builds one unwrapped line in which an option's bracket stays open while the options that depend
// on it follow. With A optional, B and C optional and both requiring A, the nesting is [A [B]
// [C]].
std::string syntax_line(const OptionTable* t, const char* program)
{
    std::string line = program ? program : "";
    uint32_t open = 0;
    for (uint32_t k = 0; k < t->count; ++k) {
        uint32_t req = t->requirement[k];
        // An option that requires the one just before it nests inside it, so nothing is closed.
        // Any other option first has to leave brackets that do not belong to its own chain.
        if (open > 0 && k > 0 && req != k - 1) {
            uint32_t close = 0;
            // A new root shares nothing with what came before, so every open bracket ends here.
            if (req == k) {
                close = open;
            } else {
                // Close the optional options of the previous option's chain up to the nearest
                // option that the new one's chain shares.
                for (uint32_t j = k - 1; !on_chain(t, k, j); j = t->requirement[j]) {
                    // Only options that opened a bracket are counted; a mandatory option on the
                    // path has none to close. For A, B, C as above, the walk starts at B, counts
                    // it, and stops at A, which is on C's chain.
                    if (t->flags[j] & OPT_OPTIONAL)
                        ++close;
                    if (t->requirement[j] == j)
                        break;
                }
            }
            if (close > open)
                close = open;
            line.append(close, ']');
            open -= close;
        }
        line += ' ';
        uint8_t flags = t->flags[k];
        if (flags & OPT_OPTIONAL) {
            line += '[';
            ++open;
        }
        const std::string name = t->names[k];
        switch (option_kind(flags)) {
        case OPT_KEYWORD:
            line += name;
            break;
        case OPT_SWITCH:
            line += "-" + name + "[-]";
            break;
        case OPT_VALUE:
            if (flags & OPT_VALUE_OPTIONAL)
                line += "-" + name + "[=\"" + t->defaults[k] + "\"]";
            else
                line += "-" + name + "=\"" + t->defaults[k] + "\"";
            break;
        case OPT_LETTER:
            line += "-" + name;
            break;
        default:
            break;
        }
    }
    // Closes what the last chain left open, so the brackets balance.
    line.append(open, ']');
    return line;
}

// The columns line up by arithmetic: a lead of 2, a name cut or padded to 10 and an indent of 6
// make 18, the width of the continuation indent. Adding 61 for the description gives 79, the
// length of the rule.
void write_option_table(MemFile* out, const OptionTable* t)
{
    mem_printf(out, "\n\n Option           Description\n");
    mem_printf(out, "%s\n", std::string(79, '-').c_str());
    for (uint32_t k = 0; k < t->count; ++k) {
        uint8_t kind = option_kind(t->flags[k]);
        if (kind == OPT_KEYWORD)
            mem_printf(out, "  %-10.10s", t->names[k]);
        else if (kind != 0)
            mem_printf(out, " -%-10.10s", t->names[k]);
        write_wrapped(out, t->descriptions[k], 61, "      ", "                  ");
        mem_printf(out, "\n");
    }
}

// --- parsing ------------------------------------------------------------------------------

struct Parser {
    // Borrowed, like argv: the parser copies neither, so both must outlive it.
    const OptionTable* table;
    int argc;
    const char* const* argv;
    std::vector<bool> consumed;   // per argument, argv[1] onward at index 1
    std::vector<bool> given;      // per option
    std::vector<std::string> names, values;
    MemFile* errors;

    bool dash(int i) const { return argv[i][0] == '-'; }
    bool next_begins_with_equals(int i) const { return i + 1 < argc && argv[i + 1][0] == '='; }

    // How many of the following arguments carry the value of the '-' argument at i.
    int value_arguments(int i) const
    {
        // The shapes and their counts: "-a=b" gives 0, "-a=" "b" gives 1, "-a" "=b" gives 1, and
        // "-a" "=" "b" gives 2. find uses this to step over values, and take_value reads the same
        // shapes.
        const char* eq = strchr(argv[i], '=');
        if (eq)
            return (eq[1] == 0 && i + 1 < argc) ? 1 : 0;
        if (!next_begins_with_equals(i))
            return 0;
        return (strcmp(argv[i + 1], "=") == 0 && i + 2 < argc) ? 2 : 1;
    }

    const char* prefix(uint32_t option) const
    {
        return option_kind(table->flags[option]) == OPT_KEYWORD ? "" : "-";
    }

    // Case matters here, unlike for keywords and value options. An argument tied to '=' in either
    // form is refused, since a switch takes no value that way.
    bool switch_matches(int i, const char* name) const
    {
        const char* a = argv[i];
        if (!dash(i) || strchr(a, '=') || next_begins_with_equals(i))
            return false;
        size_t n = strlen(name);
        // The character after the name must end it or be '-', so "-verbose" does not match a
        // switch named "verb", while "-verb-" does.
        return strncmp(a + 1, name, n) == 0 && (a[1 + n] == 0 || a[1 + n] == '-');
    }

    bool value_matches(int i, const char* name) const
    {
        const char* a = argv[i];
        size_t n = strlen(name);
        return dash(i) && ascii_ncasecmp(a + 1, name, n) == 0 && (a[1 + n] == 0 || a[1 + n] == '=');
    }

    // The argument that option k takes in the first pass, or 0 when none.
    int find(uint32_t k) const
    {
        // Index 0 can stand for "none" because argv[0] is the program path and the search starts
        // at 1.
        const char* name = table->names[k];
        uint8_t kind = option_kind(table->flags[k]);
        for (int i = 1; i < argc; ++i) {
            if (kind == OPT_KEYWORD) {
                // Keywords have no '-', so the value in "-o=" "list" would look like a keyword
                // "list" if it were not stepped over.
                if (dash(i)) {
                    // Values of '-' arguments are stepped over, consumed ones too.
                    i += value_arguments(i);
                    continue;
                }
                if (!consumed[i] && ascii_casecmp(argv[i], name) == 0)
                    return i;
                continue;
            }
            if (consumed[i])
                continue;
            if (kind == OPT_SWITCH && switch_matches(i, name))
                return i;
            if (kind == OPT_VALUE && value_matches(i, name))
                return i;
            // The argument belongs to some other option, and its value may itself begin with '-'.
            // In "-o=" "-v", the second argument is not taken as the switch v while the first is
            // still free.
            if (dash(i))
                i += value_arguments(i);
        }
        return 0;
    }

    // Takes the value of the value option k found at argument i. Returns false when the
    // arguments have no shape that gives a value; `used` lists the arguments that carry it.
    bool take_value(uint32_t k, int i, std::string& value, std::vector<int>& used) const
    {
        // Points just past the name. The caller must have matched the argument with value_matches
        // first, which guarantees that this is '=' or the end of the string.
        const char* rest = argv[i] + 1 + strlen(table->names[k]);
        if (*rest == '=') {
            if (rest[1] != 0) {
                value = rest + 1;
                return true;
            }
            if (i + 1 < argc) {
                value = argv[i + 1];
                used.push_back(i + 1);
                return true;
            }
            // A trailing '=' with nothing after it is an error even for an option whose value may
            // be left out; only the bare "-name" form counts as leaving it out.
            return false;
        }
        if (next_begins_with_equals(i)) {
            if (strcmp(argv[i + 1], "=") != 0) {
                value = argv[i + 1] + 1;
                used.push_back(i + 1);
                return true;
            }
            if (i + 2 < argc) {
                value = argv[i + 2];
                // The lone "=" is listed along with the value, otherwise it would turn up among
                // the unclaimed arguments.
                used.push_back(i + 1);
                used.push_back(i + 2);
                return true;
            }
            return false;
        }
        if (table->flags[k] & OPT_VALUE_OPTIONAL) {
            value.clear();
            return true;
        }
        return false;
    }

    // Checks the requirement of option k; adds the dependency line when it is not met.
    bool requirement_met(uint32_t k)
    {
        uint32_t req = table->requirement[k];
        // An option's requirement has a lower index, and options_add refuses single-letter options
        // as requirements. The required option has therefore been decided before this one is
        // checked, in either pass.
        if (req == k || given[req])
            return true;
        // The format is put together from fixed pieces only; option names go in as arguments, so a
        // '%' in a name is printed as it is.
        const char* self = option_kind(table->flags[k]) == OPT_KEYWORD ? "'%s'" : "'-%s'";
        std::string format = std::string("Dependency Error:  The ") + self +
                             " option requires the '%s%s' option to be used.\n";
        mem_printf(errors, format.c_str(), table->names[k], prefix(req), table->names[req]);
        return false;
    }

    // Stores the table's spelling, not the user's: "-CONFIG=x" is kept as "-Config". names and
    // values grow together, so index i refers to the same option in both.
    void accept(uint32_t k, const std::string& value)
    {
        names.push_back(std::string(prefix(k)) + table->names[k]);
        values.push_back(value);
        given[k] = true;
    }

    // Goes through the options in table order, not argument order, so accepted options are listed
    // as declared. Each option takes at most one argument; a repeat stays unconsumed for the later
    // steps.
    void first_pass()
    {
        for (uint32_t k = 0; k < table->count; ++k) {
            uint8_t kind = option_kind(table->flags[k]);
            // Single letters wait for letter_pass, so that an argument naming a whole switch is
            // taken before it could be split into letters.
            if (kind != OPT_KEYWORD && kind != OPT_SWITCH && kind != OPT_VALUE)
                continue;
            int i = find(k);
            if (i == 0)
                continue;
            // Marked before any check, so an option that fails is reported once and does not also
            // appear as letters or as an unclaimed argument.
            consumed[i] = true;
            std::string value;
            std::vector<int> used;
            if (kind == OPT_VALUE && !take_value(k, i, value, used)) {
                mem_printf(errors,
                           "Option Error:  The '-%s' option requires a value to be used.\n",
                           table->names[k]);
                continue;
            }
            // For "-name" this is the empty string, for "-name-" it is "-".
            if (kind == OPT_SWITCH)
                value = argv[i] + 1 + strlen(table->names[k]);
            if (!requirement_met(k))
                continue;
            accept(k, value);
            // Done only after acceptance: when the requirement is missing, the separate value
            // arguments stay free for the later steps.
            for (int u : used)
                consumed[u] = true;
            uint8_t flags = table->flags[k];
            if (kind == OPT_VALUE && (flags & OPT_NUMERIC) &&
                !(value.empty() && (flags & OPT_VALUE_OPTIONAL))) {
                char c = value.empty() ? 0 : value[0];
                // Looks at the first character alone, so "-5", ".5" and "7up" pass and "x5" fails.
                // An empty value, as from "-n=" followed by "", gives c = 0 and fails unless the
                // value may be left out.
                if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) {
                    names.pop_back();
                    values.pop_back();
                    // Undoes accept completely, so options that require this one see it as not
                    // given.
                    given[k] = false;
                    mem_printf(errors,
                               "Validation Error:  The '-%s' option requires the value to be a "
                               "number.\n",
                               table->names[k]);
                }
            }
        }
    }

    // Pools the letters of all free '-' arguments, so "-ab" "-c" becomes "abc", then lets each
    // letter option remove one. What remains is returned for leftover_letters.
    std::string letter_pass()
    {
        std::string pool;
        for (int i = 1; i < argc; ++i) {
            // Arguments tied to a '=' are left alone and end up among the unclaimed arguments, not
            // as letters.
            if (consumed[i] || !dash(i) || strchr(argv[i], '=') || next_begins_with_equals(i))
                continue;
            consumed[i] = true;
            pool += argv[i] + 1;
        }
        for (uint32_t k = 0; k < table->count; ++k) {
            // options_add limits only the maximum length, so an empty name can reach this point
            // and has no letter to look for.
            if (option_kind(table->flags[k]) != OPT_LETTER || table->names[k][0] == 0)
                continue;
            size_t at = pool.find(table->names[k][0]);
            if (at == std::string::npos)
                continue;
            // Removes a single occurrence: "-vv" with one option v leaves one "v" over. The letter
            // is used up even when the requirement then fails.
            pool.erase(at, 1);
            if (requirement_met(k))
                accept(k, std::string());
        }
        return pool;
    }

    // Reports a root option that is missing, or a dependent one whose requirement was given. When
    // the requirement is absent too, the dependent option is not reported.
    void required_pass()
    {
        for (uint32_t k = 0; k < table->count; ++k) {
            if (!(table->flags[k] & OPT_REQUIRED) || given[k])
                continue;
            uint32_t req = table->requirement[k];
            if (req == k)
                mem_printf(errors, "Dependency Error:  The '%s%s' option is required.\n",
                           prefix(k), table->names[k]);
            else if (given[req])
                mem_printf(errors,
                           "Dependency Error:  The '%s%s' option is required when the '%s%s' "
                           "option is used.\n",
                           prefix(k), table->names[k], prefix(req), table->names[req]);
        }
    }
};

} // namespace

// The zeroed record is a valid empty table: realloc on its null arrays acts as malloc in
// table_grow, and options_free accepts them.
OptionTable* options_new()
{
    return static_cast<OptionTable*>(calloc(1, sizeof(OptionTable)));
}

int options_add(OptionTable* table, const char* name, const char* default_value, uint8_t flags,
                const char* description, const char* required)
{
    if (!table || !name || !description || option_index(table, name) >= 0)
        return 0;
    // Tests the bit, not the kind, so a long name is refused even when OPT_KEYWORD would take
    // priority over OPT_LETTER.
    if ((flags & OPT_LETTER) && strlen(name) > 1)
        return 0;
    uint32_t self = table->count;
    uint32_t requirement = self;
    int req = required ? option_index(table, required) : -1;
    if (req >= 0) {
        if (option_kind(table->flags[req]) == OPT_LETTER)
            return 0;
        // Keeps each tree in one unbroken run, which syntax_line relies on. After A, B requiring
        // A, and a new root C, an option requiring A is refused. A match at req means the table is
        // not empty, so self - 1 is a valid index.
        if (chain_root(table, uint32_t(req)) != chain_root(table, self - 1))
            return 0;
        requirement = uint32_t(req);
    }
    char* n = mem_copy_text(name, strlen(name));
    char* d = mem_copy_text(default_value ? default_value : "",
                            default_value ? strlen(default_value) : 0);
    char* text = mem_copy_text(description, strlen(description));
    // Copies are made before the arrays grow, and nothing is linked in until all of it has
    // succeeded. free accepts the null ones.
    if (!n || !d || !text || !table_grow(table)) {
        free(n);
        free(d);
        free(text);
        return 0;
    }
    table->names[self] = n;
    table->defaults[self] = d;
    table->flags[self] = flags;
    table->descriptions[self] = text;
    table->requirement[self] = requirement;
    // Raised last, so a slot becomes visible only once all five arrays are filled.
    table->count = self + 1;
    return 1;
}

int options_add_standard(OptionTable* table)
{
    int config = options_add(table, "Config", "myconfig.cfg", OPT_VALUE | OPT_OPTIONAL,
                             "Specifies the configuration file to use.", nullptr);
    int dump = options_add(table, "dumpconfig", nullptr, OPT_SWITCH | OPT_OPTIONAL,
                           "This option dumps an optimized configuration file onto stdout.",
                           nullptr);
    // Both additions are tried even if the first fails, so a return of 0 can still leave one of
    // them in the table.
    return config && dump;
}

MemFile* options_usage(const OptionTable* table, const char* program, int parts)
{
    if (!table)
        return nullptr;
    MemFile* out = mem_open(nullptr, "r+b", 0);
    if (!out)
        return nullptr;
    if (parts & OPTIONS_USAGE_SYNTAX) {
        std::string line = syntax_line(table, program);
        // The label takes 9 columns and the text 70, so lines are 79 wide, like the option table.
        write_wrapped(out, line.c_str(), 70, "Syntax:  ", "         ");
    }
    if ((parts & OPTIONS_USAGE_TABLE) && table->count > 0)
        write_option_table(out, table);
    return out;
}

ParsedOptions* options_parse(const OptionTable* table, int argc, const char* const* argv)
{
    if (!table || argc <= 0 || !argv || !argv[0])
        return nullptr;
    // Checked once here, so the Parser methods can read every argument without a null test.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i])
            return nullptr;
    }
    auto* result = static_cast<ParsedOptions*>(calloc(1, sizeof(ParsedOptions)));
    if (!result)
        return nullptr;

    std::string path = argv[0];
    // Either separator counts, whichever comes last: "a/b\tool" gives the folder "a/b\" and the
    // file "tool".
    size_t sep = path.find_last_of("\\/");
    // A program started by a bare name lives in the current directory.
    std::string folder = sep == std::string::npos ? "./" : path.substr(0, sep + 1);
    std::string file = sep == std::string::npos ? path : path.substr(sep + 1);

    Parser p{table, argc, argv, std::vector<bool>(size_t(argc), false),
             std::vector<bool>(table->count, false), {}, {}, mem_open(nullptr, "r+b", 0)};
    if (!p.errors) {
        free(result);
        return nullptr;
    }
    p.first_pass();
    std::string letters = p.letter_pass();
    std::vector<std::string> others;
    // Has to follow letter_pass, which still consumes arguments.
    for (int i = 1; i < argc; ++i) {
        if (!p.consumed[i])
            others.emplace_back(argv[i]);
    }
    p.required_pass();
    // Any text in the stream means the command line is invalid. The syntax line is an extra: if it
    // cannot be built, the error lines remain.
    if (p.errors->size > 0) {
        mem_printf(p.errors, "\n");
        if (MemFile* syntax = options_usage(table, file.c_str(), OPTIONS_USAGE_SYNTAX)) {
            mem_write(syntax->buffer, 1, syntax->size, p.errors);
            mem_free(syntax);
        }
    }

    // The result owns the stream from here on, so the failure path below releases it with
    // everything else.
    result->errors = p.errors;
    result->program_path = mem_copy_text(path);
    result->program_folder = mem_copy_text(folder);
    result->program_file = mem_copy_text(file);
    result->names = copy_strings(p.names);
    result->values = copy_strings(p.values);
    result->count = uint32_t(p.names.size());
    result->others = copy_strings(others);
    result->other_count = uint32_t(others.size());
    result->leftover_letters = mem_copy_text(letters);
    // One check covers all the copies. The record was zeroed and each failed copy is null, so
    // options_result_free can clean up any mixture.
    if (!result->program_path || !result->program_folder || !result->program_file ||
        !result->names || !result->values || !result->others || !result->leftover_letters) {
        options_result_free(result);
        return nullptr;
    }
    return result;
}

const char* options_get(const ParsedOptions* parsed, const char* name, uint8_t kind_flags)
{
    if (!parsed || !name)
        return nullptr;
    // Follows how the parser matches each kind: keywords and value options without case, switches
    // and letters exactly.
    bool without_case = kind_flags & (OPT_KEYWORD | OPT_VALUE);
    for (uint32_t i = 0; i < parsed->count; ++i) {
        const char* n = parsed->names[i];
        if (without_case ? ascii_casecmp(n, name) == 0 : strcmp(n, name) == 0)
            return parsed->values[i];
    }
    return nullptr;
}

void options_result_free(ParsedOptions* parsed)
{
    if (!parsed)
        return;
    free(parsed->program_path);
    free(parsed->program_folder);
    free(parsed->program_file);
    // A partly built result may have one array of a pair and not the other; count entries
    // exist in each array that was made.
    free_strings(parsed->names, parsed->names ? parsed->count : 0);
    free_strings(parsed->values, parsed->values ? parsed->count : 0);
    free_strings(parsed->others, parsed->other_count);
    free(parsed->leftover_letters);
    mem_free(parsed->errors);
    free(parsed);
}

// Also fits a table that never had an option, whose arrays are null. flags and requirement hold
// plain numbers, so only the other three arrays have strings to release.
void options_free(OptionTable* table)
{
    if (!table)
        return;
    free_strings(table->names, table->count);
    free_strings(table->defaults, table->count);
    free(table->flags);
    free_strings(table->descriptions, table->count);
    free(table->requirement);
    free(table);
}
