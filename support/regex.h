#pragma once
// The pattern matcher.
//
// The matcher is a backtracking matcher for a Perl-like subset: literals, ".", the escapes \a \f
// \n \r \t \e \0 \xHH \d \D \w \W \s \S (any other escaped character stands for itself), bracket
// classes made of parts separated by '|' (a part starting with '^' is negated; no ranges), "^",
// "$", capturing "(...)", non-capturing "(?:...)", inline flags "(?imsx-imsx)" and
// "(?imsx-imsx:...)", comments "(?#...)", and the greedy quantifiers ? * + {m,n} {m,} {m}
// (a maximum of 0 means no limit). There are no back-references and no lazy quantifiers.
//
// Its work is bounded: it keeps its backtracking state on the heap (never one call per
// repetition), stops after REGEX_STEP_BUDGET steps and refuses subjects longer than
// REGEX_MAX_SUBJECT; both report no match.
//
// Pattern errors are found where matching reaches them: a faulty part in an alternative that is
// never tried does not matter.
#include <cstdint>

#include "support/mem.h"

enum : uint8_t {
    REGEX_CASELESS = 1,  // 'i': letters written in the pattern match both cases
    REGEX_MULTILINE = 2, // 'm': "." excludes LF, "^" and "$" also match at line ends
    REGEX_EXTENDED = 4,  // 'x': accepted and kept, no effect
};

enum : uint8_t {
    REGEX_RECORD_CAPTURE = 0, // a capturing group's iteration
    REGEX_RECORD_GROUP = 1,   // a non-capturing group's iteration
    REGEX_RECORD_ATOM = 2,    // a single-character atom with its quantifier
};

// Longest subject the matcher looks at; a longer one gives no match.
constexpr uint32_t REGEX_MAX_SUBJECT = 64 * 1024;
// Steps (pattern elements visited, subject bytes scanned, backtracks) one match may take.
constexpr uint32_t REGEX_STEP_BUDGET = 500000;

// One record of a successful match. Records come in the order the match entered them: one per
// iteration of each group entered, one per atom, and for a group passed over without being
// entered (and every group inside it) one with subject_start == subject_end. The n-th capturing
// group (when not repeated) is the n-th record of kind REGEX_RECORD_CAPTURE.
struct RegexGroup {
    uint8_t kind;           // REGEX_RECORD_*
    uint8_t flags;          // the REGEX_* flags in force there
    int32_t pattern_start;  // index of the group's '(' (non-capturing: its ':') or atom's first byte
    int32_t pattern_end;    // index of the last byte of the quantifier, or of ')' / the atom
    uint32_t subject_start; // first subject byte matched
    uint32_t subject_end;   // one past the last subject byte matched
    uint32_t depth;         // groups open when the record was made (a group counts itself)
    uint32_t count;         // atom: bytes taken; group: iterations completed before this one
    uint32_t minimum;       // the quantifier's minimum
    uint32_t maximum;       // the quantifier's maximum; 0 = no limit
};

struct RegexMatch {
    uint8_t matched;       // 1 when the pattern matched
    int32_t start_clock;   // monotonic milliseconds (low 32 bits) when matching began
    int32_t end_clock;     // ... and when it ended
    RegexGroup* records;   // heap array of the records of the match; null without a match
    uint32_t record_count; // 0 without a match
};

// Matches `pattern` against `length` bytes of `subject` (NUL bytes allowed; not changed),
// trying start positions 0..length in turn. Returns a new result (regex_match_free), with
// matched 0 when nothing matched, the subject is too long or the step budget ran out; null on a
// pattern error that matching reached or when memory runs out.
RegexMatch* regex_match(const char* pattern, uint8_t flags, const void* subject, uint32_t length);

// The same over the content of a stream (its size bounds the subject); null for a null stream.
RegexMatch* regex_execute(const char* pattern, uint8_t flags, const MemFile* subject);

// Frees the records and the result; null is accepted.
void regex_match_free(RegexMatch* match);

// A pattern read once for a caller that matches it many times. It is never changed after it is
// read, so threads share it.
struct RegexProgram;

// Reads `pattern` with `flags`; null when memory runs out (pattern errors count, as always, where
// matching reaches them).
RegexProgram* regex_program_new(const char* pattern, uint8_t flags);

// regex_match with a program read before; null for a null program.
RegexMatch* regex_program_match(const RegexProgram* program, const void* subject, uint32_t length);

// Frees the program; null is accepted.
void regex_program_free(RegexProgram* program);
