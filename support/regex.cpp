/*
 * Backtracking regular expressions over raw bytes. Parser turns the pattern into a Program: nodes
 * in sequences, which flatten lays out as one array of node indexes. Matcher walks that array with
 * an explicit stack of choice points, trying start positions from left to right, and keeps a trail
 * of what it entered; records_of turns the trail of a successful match into the caller's records.
 * A null result means a refused argument, a fault that matching reached, or lack of memory; a
 * subject that does not match, exceeds REGEX_MAX_SUBJECT or uses up the step budget gives a result
 * with matched 0.
 */
#include "support/regex.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/clock.h"
#include "support/ascii.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The pattern, taken apart into a tree of sequences. Faults become Error elements at the place
// where they stand, so a fault counts only when matching reaches it.

struct ByteSet {
    // Byte c is bit c % 64 of word c / 64: 'a' (97) is bit 33 of word 1. With no bit set, the
    // element can take no byte.
    uint64_t bits[4] = {0, 0, 0, 0};
    void add(unsigned char c) { bits[c >> 6] |= uint64_t(1) << (c & 63); }
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    bool empty() const { return !(bits[0] | bits[1] | bits[2] | bits[3]); }
    void unite(const ByteSet& o)
    {
        for (int i = 0; i < 4; ++i)
            bits[i] |= o.bits[i];
    }
    void invert()
    {
        for (uint64_t& w : bits)
            w = ~w;
    }
};

enum class Op : uint8_t { Set, LineStart, LineEnd, Group, Error };

// Nodes are numbered in reading order, so the content of a group is the unbroken range from the
// index after its own to last_inner; records_of relies on this to list the groups inside a skipped
// one.
struct Node {
    Op op;
    uint8_t flags;
    uint8_t capturing = 0;
    uint8_t faulty = 0;   // an unlimited quantifier on something that can take no byte
    uint8_t unclosed = 0; // a group whose ')' is missing
    uint8_t empty = 0;    // a group with nothing between its parentheses
    // Both ends are inclusive offsets into the pattern, and a quantifier belongs to its element:
    // in "ab+" the second element runs from 1 to 2. A group that begins with "(?" starts at its
    // ':'.
    int32_t pattern_start;
    int32_t pattern_end;
    // Repetition bounds, where a maximum of 0 means no limit: '*' is stored as 0 and 0, '+' as 1
    // and 0, '?' as 0 and 1, "{2,5}" as 2 and 5.
    uint32_t minimum = 1;
    uint32_t maximum = 1;
    uint32_t depth;          // groups open at this element, a group counting itself
    uint32_t set = 0;        // Set: index into Program::sets
    uint32_t last_inner = 0; // Group: index of the last element inside it
    std::vector<uint32_t> alternatives; // Group: sequence indexes, then offsets into the code
};

constexpr uint32_t NO_NODE = 0xFFFFFFFFu;

struct Program {
    std::vector<Node> nodes; // node 0 is the whole pattern (no record)
    std::vector<std::vector<uint32_t>> sequences; // while reading: each alternative's elements
    std::vector<uint32_t> code; // every sequence's node indexes, each ended by NO_NODE
    std::vector<ByteSet> sets;

    // Lays the sequences out one after the other in `code`; a group's alternatives become the
    // offsets where their sequences begin.
    void flatten()
    {
        // For "a|bc" the code becomes a, end, b, c, end, and the alternatives 0 and 1 become the
        // offsets 0 and 2. This must run once only: a second run would take the offsets for
        // sequence indexes.
        std::vector<uint32_t> offset(sequences.size());
        for (size_t i = 0; i < sequences.size(); ++i) {
            offset[i] = uint32_t(code.size());
            code.insert(code.end(), sequences[i].begin(), sequences[i].end());
            code.push_back(NO_NODE);
        }
        for (Node& n : nodes)
            for (uint32_t& a : n.alternatives)
                a = offset[a];
        sequences.clear();
    }
};

// The fixed classes \d, \w and \s.
struct FixedClasses {
    ByteSet digit, word, space;
    FixedClasses()
    {
        for (int b = 0; b < 256; ++b) {
            bool is_digit = b >= '0' && b <= '9';
            if (is_digit)
                digit.add(static_cast<unsigned char>(b));
            if (is_digit || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_')
                word.add(static_cast<unsigned char>(b));
        }
        // The space character and the bytes that escape_set gives for \0, \a, \t, \n, \f, \r and
        // \e; the vertical tab (11) is not among them.
        for (unsigned char b : {0, 7, 9, 10, 12, 13, 27, 32})
            space.add(b);
    }
};

ByteSet fixed_class(const ByteSet& set, bool negated)
{
    ByteSet s = set;
    if (negated)
        s.invert();
    return s;
}

// `after` points behind the escape letter and is read only for \x; `consumed` tells the caller how
// many more pattern bytes belong to the escape. "\x41" gives byte 65 and consumed 2, "\x4g" byte 4
// and consumed 1. The zero byte ending the pattern is no digit, so reading stops there.
ByteSet escape_set(unsigned char c, int32_t& consumed, const unsigned char* after)
{
    static const FixedClasses fixed;
    ByteSet s;
    consumed = 0;
    switch (c) {
    case 'a': s.add(7); break;
    case 'f': s.add(12); break;
    case 'n': s.add(10); break;
    case 'r': s.add(13); break;
    case 't': s.add(9); break;
    case 'e': s.add(27); break;
    case '0': s.add(0); break;
    case 'x': {
        // One or two hexadecimal digits give that byte; without any, the escape takes no byte.
        int value = 0, digits = 0;
        while (digits < 2) {
            unsigned char h = after[digits];
            int v = (h >= '0' && h <= '9') ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (v < 0)
                break;
            value = value * 16 + v;
            ++digits;
        }
        consumed = digits;
        if (digits)
            s.add(static_cast<unsigned char>(value));
        break;
    }
    case 'd':
    case 'D':
        return fixed_class(fixed.digit, c == 'D');
    case 'w':
    case 'W':
        return fixed_class(fixed.word, c == 'W');
    case 's':
    case 'S':
        return fixed_class(fixed.space, c == 'S');
    default: s.add(c); break;
    }
    return s;
}

// Both cases go into the set while the pattern is read, so the matcher needs no case handling and
// a negated part of a class leaves out both.
void add_literal(ByteSet& s, unsigned char c, uint8_t flags)
{
    s.add(c);
    if (flags & REGEX_CASELESS) {
        s.add(ascii_upper(c));
        s.add(ascii_lower(c));
    }
}

class Parser {
public:
    Parser(const char* pattern, uint8_t flags, Program& prog)
        : p_(reinterpret_cast<const unsigned char*>(pattern)), prog_(prog), flags_(flags)
    {
    }

    void run()
    {
        // Node 0 is made here and not by add(), because it stands in no sequence. The group,
        // sequence and flags members then always name the place where the next element goes.
        Node root{};
        root.op = Op::Group;
        root.flags = flags_;
        root.pattern_start = 0;
        root.pattern_end = 0;
        root.depth = 0;
        prog_.nodes.push_back(root);
        group_ = 0;
        seq_ = new_alternative(0);
        while (p_[i_] && step()) {
        }
        // Groups still open at the end have lost their ')': leaving one is a fault.
        prog_.nodes[group_].unclosed = group_ != 0;
        prog_.nodes[group_].last_inner = uint32_t(prog_.nodes.size() - 1);
        // open_ holds the groups around the current one but not the current group itself, which is
        // why that one is handled apart above. Node 0 is excepted because the end of the pattern
        // is its proper end.
        for (const Open& o : open_) {
            prog_.nodes[o.group].unclosed = o.group != 0;
            prog_.nodes[o.group].last_inner = uint32_t(prog_.nodes.size() - 1);
        }
        prog_.flatten();
    }

private:
    // What close_group() restores: the enclosing group, the alternative being read in it, and its
    // flags, so inline flags end with the group they stand in.
    struct Open {
        uint32_t group, seq;
        uint8_t flags;
    };

    uint32_t new_alternative(uint32_t group)
    {
        prog_.sequences.emplace_back();
        uint32_t s = uint32_t(prog_.sequences.size() - 1);
        prog_.nodes[group].alternatives.push_back(s);
        return s;
    }

    // Appends an element to the alternative being read and returns its index. The nodes vector may
    // move here, so callers must go on with the index, not with a reference taken before the call.
    uint32_t add(Op op, int32_t start, int32_t end)
    {
        Node n{};
        n.op = op;
        n.flags = flags_;
        n.pattern_start = start;
        n.pattern_end = end;
        n.depth = uint32_t(open_.size()) + (op == Op::Group ? 1 : 0);
        prog_.nodes.push_back(std::move(n));
        uint32_t index = uint32_t(prog_.nodes.size() - 1);
        prog_.sequences[seq_].push_back(index);
        return index;
    }

    uint32_t add_set(const ByteSet& s, int32_t start, int32_t end)
    {
        prog_.sets.push_back(s);
        uint32_t n = add(Op::Set, start, end);
        prog_.nodes[n].set = uint32_t(prog_.sets.size() - 1);
        return n;
    }

    // A fault at the current place; reading goes on after it.
    void mark_fault()
    {
        add(Op::Error, int32_t(i_), int32_t(i_));
        last_ = NO_NODE;
    }

    // A fault after which the rest of the pattern cannot be read; ends the reading.
    bool stop()
    {
        mark_fault();
        return false;
    }

    // Reads one construct; false ends the reading.
    bool step()
    {
        unsigned char c = p_[i_];
        switch (c) {
        case '(':
            return open_group();
        case ')':
            return close_group();
        case '|':
            // flags_ stays as it is, so inline flags set in one alternative also hold in the
            // following ones, up to the end of the group.
            seq_ = new_alternative(group_);
            last_ = NO_NODE;
            ++i_;
            return true;
        case '?':
        case '*':
        case '+':
        case '{':
            return quantifier();
        case '^':
        case '$':
            add(c == '^' ? Op::LineStart : Op::LineEnd, int32_t(i_), int32_t(i_));
            last_ = NO_NODE;
            ++i_;
            return true;
        case '.': {
            ByteSet s;
            // Inverting the empty set gives all 256 byte values; the newline (10) lies in word 0
            // and is taken out again under REGEX_MULTILINE.
            s.invert();
            if (flags_ & REGEX_MULTILINE)
                s.bits[0] &= ~(uint64_t(1) << '\n');
            last_ = add_set(s, int32_t(i_), int32_t(i_));
            ++i_;
            return true;
        }
        case '[':
            return bracket_class();
        case '\\': {
            // A final backslash has nothing to escape, and stepping two bytes on would carry i_
            // past the terminating zero byte.
            if (!p_[i_ + 1])
                return stop();
            int32_t extra = 0;
            ByteSet s = escape_set(p_[i_ + 1], extra, p_ + i_ + 2);
            last_ = add_set(s, int32_t(i_), int32_t(i_ + 1 + extra));
            i_ += 2 + extra;
            return true;
        }
        default: {
            ByteSet s;
            add_literal(s, c, flags_);
            last_ = add_set(s, int32_t(i_), int32_t(i_));
            ++i_;
            return true;
        }
        }
    }

    static bool flag_letter(unsigned char c) { return c == 'i' || c == 'm' || c == 'x' || c == 's'; }

    // "(...)" captures, "(?:...)" and "(?i:...)" do not, "(?i)" only changes flags_ and "(?#...)"
    // is a comment. Anything else after "(?" ends the reading with a fault.
    bool open_group()
    {
        if (!p_[i_ + 1])
            return stop();
        int32_t start = int32_t(i_);
        uint8_t inner = flags_;
        bool capturing = true;
        size_t next = i_ + 1;
        if (p_[i_ + 1] == '?') {
            unsigned char c = p_[i_ + 2];
            if (c == '#')
                return comment();
            if (c != ':' && c != '-' && !flag_letter(c))
                return stop();
            size_t j = i_ + 2;
            bool negate = false;
            for (; p_[j] == '-' || flag_letter(p_[j]); ++j) {
                unsigned char f = p_[j];
                if (f == '-') {
                    negate = true;
                    continue;
                }
                uint8_t bit = f == 'i' ? REGEX_CASELESS : f == 'x' ? REGEX_EXTENDED : REGEX_MULTILINE;
                // 'm' and 's' drive one bit in opposite directions: "(?m)" and "(?-s)" set
                // REGEX_MULTILINE, "(?s)" and "(?-m)" clear it. A '-' holds for all letters after
                // it.
                bool set = (f == 's') ? negate : !negate;
                inner = set ? uint8_t(inner | bit) : uint8_t(inner & ~bit);
            }
            if (p_[j] == ')') {
                // Flags for the rest of the enclosing group; no element of its own.
                flags_ = inner;
                last_ = NO_NODE;
                i_ = j + 1;
                return true;
            }
            if (p_[j] != ':')
                return stop();
            capturing = false;
            start = int32_t(j);
            next = j + 1;
        }
        uint32_t g = add(Op::Group, start, start);
        prog_.nodes[g].capturing = capturing ? 1 : 0;
        // add() gave the node the flags outside the group; its own replace them here, while flags_
        // still holds the outer ones for the entry saved next.
        prog_.nodes[g].flags = inner;
        open_.push_back(Open{group_, seq_, flags_});
        group_ = g;
        flags_ = inner;
        seq_ = new_alternative(g);
        last_ = NO_NODE;
        i_ = next;
        return true;
    }

    bool comment()
    {
        // Parentheses nest in a comment and a backslash hides the byte after it: "(?#a(b)c)" ends
        // at its last ')', the level going 1, 2, 1, 0.
        size_t j = i_ + 3;
        int level = 1;
        for (; p_[j]; ++j) {
            if (p_[j] == '\\' && p_[j + 1]) {
                ++j;
            } else if (p_[j] == '(') {
                ++level;
            } else if (p_[j] == ')' && --level == 0) {
                break;
            }
        }
        if (!p_[j])
            return stop();
        last_ = NO_NODE;
        i_ = j + 1;
        return true;
    }

    bool close_group()
    {
        if (open_.empty()) {
            mark_fault();
            ++i_;
            return true;
        }
        Node& g = prog_.nodes[group_];
        g.pattern_end = int32_t(i_);
        g.last_inner = uint32_t(prog_.nodes.size() - 1);
        // What counts is that no element was added: "()" is empty and so is "((?#x))", but "(|)"
        // has two alternatives and is not.
        g.empty = g.alternatives.size() == 1 && prog_.sequences[g.alternatives[0]].empty();
        last_ = group_;
        Open o = open_.back();
        open_.pop_back();
        group_ = o.group;
        seq_ = o.seq;
        flags_ = o.flags;
        ++i_;
        return true;
    }

    // Moves j past the digits. The value is capped after each one, so 5000000000 gives 4294967295
    // and the 64-bit sum cannot overflow. No digits give 0, which makes "{2,}" a repetition
    // without upper limit.
    static uint32_t read_number(const unsigned char* p, size_t& j)
    {
        uint64_t v = 0;
        for (; p[j] >= '0' && p[j] <= '9'; ++j) {
            v = v * 10 + (p[j] - '0');
            if (v > 0xFFFFFFFFu)
                v = 0xFFFFFFFFu;
        }
        return uint32_t(v);
    }

    bool quantifier()
    {
        unsigned char c = p_[i_];
        uint32_t lo = 0, hi = 0;
        size_t end = i_;
        if (c == '?') {
            hi = 1;
        } else if (c == '+') {
            lo = 1;
        } else if (c == '{') {
            size_t j = i_ + 1;
            lo = hi = read_number(p_, j);
            if (p_[j] == ',') {
                ++j;
                hi = read_number(p_, j);
            }
            if (p_[j] != '}') {
                // Only the '{' is passed over, so in "a{2x}" the bytes after it are read as plain
                // characters standing behind the fault.
                mark_fault();
                ++i_;
                return true;
            }
            end = j;
        }
        // Each element takes one quantifier, as last_ is cleared below: in "a+?" the '?' finds
        // nothing to apply to and becomes a fault. The same holds at the start of an alternative
        // and after '^', '$', a comment or inline flags.
        if (last_ == NO_NODE) {
            mark_fault();
            i_ = end + 1;
            return true;
        }
        Node& n = prog_.nodes[last_];
        n.minimum = lo;
        n.maximum = hi;
        n.pattern_end = int32_t(end);
        if (hi == 0 && ((n.op == Op::Group && n.empty) || (n.op == Op::Set && prog_.sets[n.set].empty())))
            n.faulty = 1;
        last_ = NO_NODE;
        i_ = end + 1;
        return true;
    }

    // A class is a union of parts separated by '|', each negated on its own by a leading '^':
    // "[^a|b]" is everything but 'a', joined with 'b'. A '-' is an ordinary byte here, so "[a-z]"
    // takes 'a', '-' and 'z'. "[]" is a set that takes no byte.
    bool bracket_class()
    {
        int32_t start = int32_t(i_);
        size_t j = i_ + 1;
        ByteSet all, part;
        bool negated = false, part_start = true;
        auto finish_part = [&] {
            if (negated)
                part.invert();
            all.unite(part);
            part = ByteSet{};
            negated = false;
        };
        for (;; ++j) {
            unsigned char c = p_[j];
            if (!c)
                return stop();
            if (c == ']')
                break;
            if (c == '|') {
                finish_part();
                part_start = true;
                continue;
            }
            if (c == '^' && part_start) {
                negated = true;
                part_start = false;
                continue;
            }
            part_start = false;
            if (c == '\\') {
                if (!p_[j + 1])
                    return stop();
                int32_t extra = 0;
                part.unite(escape_set(p_[j + 1], extra, p_ + j + 2));
                j += 1 + size_t(extra);
            } else {
                add_literal(part, c, flags_);
            }
        }
        finish_part();
        last_ = add_set(all, start, int32_t(j));
        i_ = j + 1;
        return true;
    }

    const unsigned char* p_;
    Program& prog_;
    uint8_t flags_;
    size_t i_ = 0;
    uint32_t group_ = 0;
    uint32_t seq_ = 0;
    uint32_t last_ = NO_NODE; // the element a quantifier here would apply to
    std::vector<Open> open_;
};

// ---------------------------------------------------------------------------------------------
// The matcher: a loop over an explicit stack of choice points. A group iteration in progress is
// a frame in an arena; frames and the trail of what the match entered are cut back to their
// length at a choice point when the matcher returns to it, so memory follows the live state.

struct Frame {
    int32_t parent;  // enclosing iteration, -1 at the top
    uint32_t node;   // the group
    uint32_t count;  // iterations completed before this one
    uint32_t start;  // subject position where this iteration began
    uint32_t ret_ip; // where matching goes on after the group
};

enum class Choice : uint8_t { NextAlternative, GiveBack, LeaveGroup, SkipGroup };

// The state to return to and the choice still open there. The two lengths tell how much of the
// trail and the arena existed then. A frame stays in the arena after its iteration ends, because a
// choice point made inside it may lead back into it.
struct ChoicePoint {
    Choice kind;
    uint32_t ip;  // NextAlternative: the group node; otherwise the place to go on from
    uint32_t pos;
    int32_t frame;
    uint32_t aux; // NextAlternative: alternative index; GiveBack: bytes to take
    uint32_t trail_len, arena_len;
};

enum class TrailKind : uint8_t { Open, Close, Atom, Skip };

struct TrailEntry {
    TrailKind kind;
    uint32_t node;
    uint32_t a, b; // Open: count, start; Close: end; Atom: start, count; Skip: position
};

enum class Outcome { Matched, Failed, Fault, Budget };

class Matcher {
public:
    Matcher(const Program& prog, const unsigned char* s, uint32_t len) : prog_(prog), s_(s), len_(len) {}

    Outcome run()
    {
        // The position after the last byte is tried too, so a pattern that needs no byte can match
        // there or on an empty subject. Only a plain failure moves on to the next start; a fault
        // or a spent budget ends the search.
        for (uint32_t start = 0; start <= len_; ++start) {
            Outcome o = from(start);
            if (o != Outcome::Failed)
                return o;
        }
        return Outcome::Failed;
    }

    const std::vector<TrailEntry>& trail() const { return trail_; }

private:
    bool spend(uint64_t n)
    {
        // The count runs on over all start positions, so the budget limits the whole match and not
        // a single attempt.
        steps_ += n;
        return steps_ <= REGEX_STEP_BUDGET;
    }

    void push(Choice kind, uint32_t ip, uint32_t pos, int32_t frame, uint32_t aux)
    {
        stack_.push_back(ChoicePoint{kind, ip, pos, frame, aux, uint32_t(trail_.size()), uint32_t(arena_.size())});
    }

    void enter(uint32_t node, uint32_t count, int32_t parent, uint32_t ret_ip)
    {
        // The frame and the Open entry go in before the choice point is pushed, so a return for
        // the next alternative keeps both and undoes only what the former alternative did.
        arena_.push_back(Frame{parent, node, count, pos_, ret_ip});
        frame_ = int32_t(arena_.size() - 1);
        trail_.push_back(TrailEntry{TrailKind::Open, node, count, pos_});
        const Node& g = prog_.nodes[node];
        if (g.alternatives.size() > 1)
            push(Choice::NextAlternative, node, pos_, frame_, 1);
        ip_ = g.alternatives[0];
    }

    // Returns to the latest choice point; false when none is left.
    bool backtrack()
    {
        if (stack_.empty())
            return false;
        ChoicePoint c = stack_.back();
        stack_.pop_back();
        trail_.resize(c.trail_len);
        arena_.resize(c.arena_len);
        pos_ = c.pos;
        frame_ = c.frame;
        switch (c.kind) {
        case Choice::NextAlternative: {
            const Node& g = prog_.nodes[c.ip];
            if (c.aux + 1 < g.alternatives.size())
                push(Choice::NextAlternative, c.ip, c.pos, c.frame, c.aux + 1);
            ip_ = g.alternatives[c.aux];
            break;
        }
        case Choice::GiveBack: {
            uint32_t node = prog_.code[c.ip];
            // With "a+" on "aaa" the first try takes 3 bytes and leaves a choice point for 2;
            // returning to that leaves one for 1, and at 1, the minimum, none is left.
            if (c.aux > prog_.nodes[node].minimum)
                push(Choice::GiveBack, c.ip, c.pos, c.frame, c.aux - 1);
            trail_.push_back(TrailEntry{TrailKind::Atom, node, c.pos, c.aux});
            ip_ = c.ip + 1;
            pos_ = c.pos + c.aux;
            break;
        }
        case Choice::LeaveGroup:
            ip_ = c.ip;
            break;
        case Choice::SkipGroup:
            trail_.push_back(TrailEntry{TrailKind::Skip, prog_.code[c.ip], c.pos, 0});
            ip_ = c.ip + 1;
            break;
        }
        return true;
    }

    Outcome from(uint32_t start)
    {
        stack_.clear();
        trail_.clear();
        arena_.clear();
        pos_ = start;
        frame_ = -1;
        const Node& root = prog_.nodes[0];
        if (root.alternatives.size() > 1)
            push(Choice::NextAlternative, 0, start, -1, 1);
        ip_ = root.alternatives[0];
        for (;;) {
            if (!spend(1))
                return Outcome::Budget;
            int r = advance();
            if (r > 0)
                return Outcome::Matched;
            if (r < 0)
                return Outcome::Fault;
            if (over_budget_)
                return Outcome::Budget;
            if (failed_) {
                failed_ = false;
                if (!backtrack())
                    return Outcome::Failed;
            }
        }
    }

    // One step. Returns 1 when the pattern is complete, -1 on a fault, 0 otherwise (failed_ set
    // when the matcher must backtrack).
    int advance()
    {
        uint32_t index = prog_.code[ip_];
        if (index == NO_NODE)
            return end_of_sequence();
        const Node& n = prog_.nodes[index];
        if (n.faulty)
            return -1;
        switch (n.op) {
        case Op::Error:
            return -1;
        case Op::LineStart:
            if (pos_ == 0 || ((n.flags & REGEX_MULTILINE) && s_[pos_ - 1] == '\n'))
                ++ip_;
            else
                failed_ = true;
            return 0;
        case Op::LineEnd:
            if (pos_ == len_ || ((n.flags & REGEX_MULTILINE) && s_[pos_] == '\n'))
                ++ip_;
            else
                failed_ = true;
            return 0;
        case Op::Set: {
            const ByteSet& set = prog_.sets[n.set];
            uint32_t room = len_ - pos_;
            uint32_t limit = (n.maximum == 0 || n.maximum > room) ? room : n.maximum;
            uint32_t k = 0;
            while (k < limit && set.has(s_[pos_ + k]))
                ++k;
            // Scanned bytes count as steps, so repeated long scans use up the budget as well.
            if (!spend(k)) {
                over_budget_ = true;
                return 0;
            }
            if (k < n.minimum) {
                failed_ = true;
                return 0;
            }
            // Pushed before the Atom entry and before pos_ moves, so returning to it finds the
            // element's start and a trail without the element; backtrack() then adds its own,
            // shorter entry.
            if (k > n.minimum)
                push(Choice::GiveBack, ip_, pos_, frame_, k - 1);
            trail_.push_back(TrailEntry{TrailKind::Atom, index, pos_, k});
            pos_ += k;
            ++ip_;
            return 0;
        }
        case Op::Group:
            // Pushed before enter(), so returning to it also drops the Open entry. The group is
            // tried first and skipped only when that leads nowhere.
            if (n.minimum == 0)
                push(Choice::SkipGroup, ip_, pos_, frame_, 0);
            enter(index, 0, frame_, ip_ + 1);
            return 0;
        }
        return -1;
    }

    int end_of_sequence()
    {
        if (frame_ < 0)
            return 1;
        // A copy, because enter() below may move the arena.
        Frame f = arena_[size_t(frame_)];
        const Node& g = prog_.nodes[f.node];
        // The missing ')' counts only once an alternative has matched to its end: "(ab" on "xy" is
        // a plain failure, on "ab" a fault.
        if (g.unclosed)
            return -1;
        trail_.push_back(TrailEntry{TrailKind::Close, f.node, pos_, 0});
        // With "(ab){2}" on "abab" the first iteration ends with done 1, below the minimum, so the
        // next one starts without a way out; the second ends with done 2, the maximum, and
        // matching goes on behind the group.
        uint32_t done = f.count + 1;
        // An iteration that took no byte ends the repetition, whatever the minimum.
        if (pos_ == f.start || (g.maximum != 0 && done >= g.maximum)) {
            ip_ = f.ret_ip;
            frame_ = f.parent;
            return 0;
        }
        // Once the minimum is reached, leaving becomes the fallback. Pushed after the Close entry
        // and before the next Open, it keeps this iteration and drops the one tried after it.
        if (done >= g.minimum)
            push(Choice::LeaveGroup, f.ret_ip, pos_, f.parent, 0);
        enter(f.node, done, f.parent, f.ret_ip);
        return 0;
    }

    const Program& prog_;
    const unsigned char* s_;
    uint32_t len_;
    uint64_t steps_ = 0;
    bool failed_ = false;
    bool over_budget_ = false;
    uint32_t ip_ = 0, pos_ = 0;
    int32_t frame_ = -1;
    std::vector<ChoicePoint> stack_;
    std::vector<TrailEntry> trail_;
    std::vector<Frame> arena_;
};

RegexGroup record_of(const Node& n, uint8_t kind, uint32_t start, uint32_t end, uint32_t count)
{
    // The values follow the field order of RegexGroup; several neighbours are plain integers, so a
    // change of order there would mix them up without an error.
    return RegexGroup{kind,     n.flags, n.pattern_start, n.pattern_end, start,
                      end,      n.depth, count,           n.minimum,     n.maximum};
}

uint8_t group_kind(const Node& n)
{
    return n.capturing ? REGEX_RECORD_CAPTURE : REGEX_RECORD_GROUP;
}

// The records of a successful match, in the order the match entered them.
std::vector<RegexGroup> records_of(const Program& prog, const std::vector<TrailEntry>& trail)
{
    std::vector<RegexGroup> out;
    // Indexes in `out` of the iterations not yet closed. Iterations nest, so a Close belongs to
    // the latest one; each iteration has its own record, numbered from 0.
    std::vector<size_t> open;
    for (const TrailEntry& t : trail) {
        const Node& n = prog.nodes[t.node];
        switch (t.kind) {
        case TrailKind::Open:
            open.push_back(out.size());
            out.push_back(record_of(n, group_kind(n), t.b, t.b, t.a));
            break;
        case TrailKind::Close:
            out[open.back()].subject_end = t.a;
            open.pop_back();
            break;
        case TrailKind::Atom:
            out.push_back(record_of(n, REGEX_RECORD_ATOM, t.a, t.a + t.b, t.b));
            break;
        case TrailKind::Skip:
            // A skipped group still gives an empty record at the current position, and so does
            // every group inside it: "(a)?b" on "b" gives an empty record at 0 and then the atom
            // from 0 to 1.
            for (uint32_t j = t.node; j <= n.last_inner; ++j)
                if (prog.nodes[j].op == Op::Group)
                    out.push_back(record_of(prog.nodes[j], group_kind(prog.nodes[j]), t.a, t.a, 0));
            break;
        }
    }
    return out;
}

// Matches the program `fixed`, or when it is null the program read from `pattern`.
RegexMatch* match_bytes(const Program* fixed, const char* pattern, uint8_t flags, const unsigned char* subject,
                        uint32_t length)
{
    // Zeroed, so without further work it reads as a non-match without records. It comes from the C
    // allocator because regex_match_free releases it with free().
    auto* result = static_cast<RegexMatch*>(calloc(1, sizeof(RegexMatch)));
    if (!result)
        return nullptr;
    result->start_clock = int32_t(uint32_t(clock_ms()));
    Outcome outcome = Outcome::Failed;
    std::vector<RegexGroup> records;
    // For a longer subject the pattern is not even read, so its faults stay unnoticed and the
    // result is an ordinary non-match.
    if (length <= REGEX_MAX_SUBJECT) {
        Program parsed;
        if (!fixed)
            Parser(pattern, flags, parsed).run();
        const Program& prog = fixed ? *fixed : parsed;
        Matcher m(prog, subject, length);
        outcome = m.run();
        if (outcome == Outcome::Matched)
            records = records_of(prog, m.trail());
    }
    if (outcome == Outcome::Fault) {
        free(result);
        return nullptr;
    }
    if (outcome == Outcome::Matched) {
        result->matched = 1;
        result->record_count = uint32_t(records.size());
        if (!records.empty()) {
            result->records = static_cast<RegexGroup*>(malloc(records.size() * sizeof(RegexGroup)));
            if (!result->records) {
                free(result);
                return nullptr;
            }
            memcpy(result->records, records.data(), records.size() * sizeof(RegexGroup));
        }
    }
    result->end_clock = int32_t(uint32_t(clock_ms()));
    return result;
}

} // namespace

RegexMatch* regex_match(const char* pattern, uint8_t flags, const void* subject, uint32_t length)
{
    // A null subject is accepted only with length 0, where the matcher reads no subject byte.
    if (!pattern || (!subject && length))
        return nullptr;
    try {
        return match_bytes(nullptr, pattern, flags, static_cast<const unsigned char*>(subject), length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RegexMatch* regex_execute(const char* pattern, uint8_t flags, const MemFile* subject)
{
    if (!subject)
        return nullptr;
    return regex_match(pattern, flags, subject->buffer, subject->size);
}

void regex_match_free(RegexMatch* match)
{
    if (!match)
        return;
    free(match->records);
    free(match);
}

struct RegexProgram {
    Program program;
};

// The flags take effect while the pattern is read and are kept in the nodes, which is why
// regex_program_match takes none and passes 0.
RegexProgram* regex_program_new(const char* pattern, uint8_t flags)
{
    try {
        auto* p = new RegexProgram;
        Parser(pattern, flags, p->program).run();
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RegexMatch* regex_program_match(const RegexProgram* program, const void* subject, uint32_t length)
{
    if (!program)
        return nullptr;
    try {
        // Matching only reads the program; everything that changes lives in the Matcher made for
        // this call, so one program can serve many matches.
        return match_bytes(&program->program, nullptr, 0, static_cast<const unsigned char*>(subject),
                           length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void regex_program_free(RegexProgram* program)
{
    delete program;
}
