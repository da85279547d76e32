#pragma once
// Command-line options: a program declares its options in an OptionTable, parses its argument
// vector against it into a ParsedOptions and can print a usage text made from the same table.
// The parser never stops at the first problem: it collects English error lines, followed by an
// empty line and the syntax line, in the result's error stream.
#include <cstdint>

#include "support/mem.h"

// The bits of an option's flag byte. The kind of an option is the first of OPT_KEYWORD,
// OPT_SWITCH, OPT_VALUE, OPT_LETTER that its flags hold; an option with none is only listed.
enum OptionFlags : uint8_t {
    OPT_KEYWORD = 1,         // a bare word without '-'
    OPT_SWITCH = 2,          // '-name' turns it on, '-name-' off
    OPT_VALUE = 4,           // '-name=value', the value possibly in the following arguments
    OPT_LETTER = 8,          // a one-character flag; several may share one argument ('-abc')
    OPT_REQUIRED = 16,       // must be given (when the option it requires is given)
    OPT_OPTIONAL = 32,       // shown in square brackets in the syntax line
    OPT_VALUE_OPTIONAL = 64, // a value option whose value may be left out
    OPT_NUMERIC = 128,       // the value must look like a number
};

// Parts of the usage text asked of options_usage.
enum : int {
    OPTIONS_USAGE_SYNTAX = 1, // "Syntax:  " and the syntax line
    OPTIONS_USAGE_TABLE = 2,  // the table of options with their descriptions
};

// The declared options, in the order they were added. Every array has `count` entries.
struct OptionTable {
    char** names;
    char** defaults;       // "" when none was given
    uint8_t* flags;        // OptionFlags bits
    char** descriptions;
    uint32_t* requirement; // index of the option this one requires, or its own index
    uint32_t count;
};

// The result of a parse; it owns every string and array in it.
struct ParsedOptions {
    char* program_path;   // a copy of argv[0]
    char* program_folder; // argv[0] up to and including its last '\' or '/'; "./" without one
    char* program_file;   // the part of argv[0] after that separator
    char** names;         // accepted options: keywords by name, others as '-' and the name
    char** values;        // the value of each accepted option ("" for keywords and letters;
                          // for switches "" when on, the text after the name such as "-" off)
    uint32_t count;
    char** others;        // every argument no option consumed, in argument order
    uint32_t other_count;
    char* leftover_letters; // letters of '-' arguments that no single-letter option took
    MemFile* errors;        // the error text; empty when the command line is valid
};

// A new empty table, or null when memory runs out.
OptionTable* options_new();

// Adds an option. `default_value` may be null (no default); `required` names the option this one
// requires, or is null (a name that is not in the table means no requirement either). Returns 1
// when added; 0 and nothing added when the table, name or description is null, the name exists
// (compared exactly), an OPT_LETTER name is longer than one character, the required option is a
// single-letter option, or the required option's tree is not the tree of the option added last
// (options of one dependency tree are added one after another, each after its parent).
int options_add(OptionTable* table, const char* name, const char* default_value, uint8_t flags,
                const char* description, const char* required);

// Adds the two options every program of the system defines: "Config" and "dumpconfig".
// Returns 1 when both were added.
int options_add_standard(OptionTable* table);

// The usage text for `program`: with OPTIONS_USAGE_SYNTAX the wrapped syntax line, with
// OPTIONS_USAGE_TABLE the option table. Returns a new stream holding the text (no NUL),
// positioned at its end; the caller frees its buffer and the stream. Null for a null table.
MemFile* options_usage(const OptionTable* table, const char* program, int parts);

// Parses argv[1..argc-1] (argv[0] is the program path). Returns a new result, or null for a
// null table, an argument count of 0 or no memory. A non-empty result->errors means the command
// line is not valid; its text is ready to print.
ParsedOptions* options_parse(const OptionTable* table, int argc, const char* const* argv);

// The value of the first accepted option named `name` (as stored in names: '-' first except for
// keywords), owned by the result; null when it was not accepted. Names are compared without
// case when `kind_flags` hold OPT_KEYWORD or OPT_VALUE, exactly otherwise; callers pass the
// option's own flags.
const char* options_get(const ParsedOptions* parsed, const char* name, uint8_t kind_flags);

// Frees a result with all its strings, arrays and the error stream (its buffer included).
void options_result_free(ParsedOptions* parsed);

// Frees a table with all its strings and arrays.
void options_free(OptionTable* table);
