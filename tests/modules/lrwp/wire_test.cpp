// The LRWP wire format: registrations in both forms (at every split point), application keys,
// request frames and the forms of a reply's length field.
#include "modules/lrwp/lrwp.h"

#include "common/error_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

// Byte strings go straight into the registration parser, the key builder, the frame builder and
// the length reader, with no socket or process involved. The parser reports offsets and lengths
// into the input rather than text, so the registration checks cut the name and host back out of
// the same string. Sizes are passed explicitly throughout, because both NUL and 0xFF bytes are
// part of the data.
LrwpParse parse(const std::string& bytes, LrwpRegistration* r)
{
    return lrwp_registration_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r);
}

struct RegistrationCase {
    std::string bytes;
    LrwpParse whole;
    std::string name;
    std::string host;
};

TEST(LrwpWire, RegistrationFormsAndEveryPrefix)
{
    // Literals are split after \xFF where a hex digit follows, since the escape would otherwise
    // swallow it. Name and host are compared for complete messages only.
    const RegistrationCase cases[] = {
        {"app\xFFhost1\xFFunused\xFF"s, LrwpParse::Complete, "app", "host1"},
        {"app\xFF\xFF\xFF"s, LrwpParse::Complete, "app", ""},
        {"/cgi/app\xFF\xFF\xFFtrailing bytes"s, LrwpParse::Complete, "/cgi/app", ""},
        {"\xFF" "2.0\xFF" "app\xFFhost1\xFF"s, LrwpParse::Complete, "app", "host1"},
        {"\xFF" "2.0\xFF\xFF\xFF"s, LrwpParse::Complete, "", ""},
        {"\xFF" "2.0\xFFname\xFFvh\xFF" "extra"s, LrwpParse::Complete, "name", "vh"},
        {"\xFF" "2.1\xFF" "app\xFFhost\xFF"s, LrwpParse::Refused, "", ""},
        {"\xFF" "20\xFF" "app\xFFhost\xFF\xFF"s, LrwpParse::Refused, "", ""},
        {"\xFF\xFF\xFF\xFF"s, LrwpParse::Refused, "", ""},
    };
    for (const RegistrationCase& c : cases) {
        LrwpRegistration r{};
        ASSERT_EQ(parse(c.bytes, &r), c.whole) << c.bytes;
        if (c.whole == LrwpParse::Complete) {
            EXPECT_EQ(c.bytes.substr(r.name_start, r.name_length), c.name);
            EXPECT_EQ(c.bytes.substr(r.host_start, r.host_length), c.host);
            // Every shorter prefix of the message waits for more bytes.
            const size_t end = r.host_start + r.host_length + 1;
            // The versioned form ends with the host's terminator; the other form has a third field
            // to skip. For the first case the host starts at 4 with length 5, so end is 10, the
            // last 0xFF is at 16 and the message is 17 bytes long.
            const size_t message = c.bytes[0] == '\xFF' ? end : c.bytes.find('\xFF', end) + 1;
            for (size_t k = 0; k < message; ++k)
                EXPECT_EQ(parse(c.bytes.substr(0, k), &r), LrwpParse::Incomplete) << c.bytes << " at " << k;
        }
    }
}

TEST(LrwpWire, VersionedOpeningRefusedAtFirstMismatch)
{
    LrwpRegistration r{};
    EXPECT_EQ(parse("\xFF"s, &r), LrwpParse::Incomplete);
    EXPECT_EQ(parse("\xFF" "2."s, &r), LrwpParse::Incomplete);
    // A wrong byte is refused at once, even though the opening is still too short to be complete.
    EXPECT_EQ(parse("\xFF" "3"s, &r), LrwpParse::Refused);
    EXPECT_EQ(parse("\xFF" "2.0x"s, &r), LrwpParse::Refused);
}

TEST(LrwpWire, RegistrationBufferIsBounded)
{
    LrwpRegistration r{};
    std::string big(LRWP_REGISTRATION_LIMIT - 1, 'a');
    EXPECT_EQ(parse(big, &r), LrwpParse::Incomplete);
    big += 'a';
    EXPECT_EQ(parse(big, &r), LrwpParse::Refused);
    // The separators are all there, but the first one lies beyond the limit, so completeness does
    // not rescue the message.
    std::string late = std::string(LRWP_REGISTRATION_LIMIT, 'a') + "\xFF\xFF\xFF";
    EXPECT_EQ(parse(late, &r), LrwpParse::Refused);
}

TEST(LrwpWire, ApplicationKeys)
{
    // Backslashes become slashes, and the name gets exactly one slash on either side: "\a" on host
    // "h" gives "h/a/". An empty name adds no second slash.
    const struct {
        const char* host;
        const char* name;
        const char* key;
    } cases[] = {
        {"host1", "app", "host1/app/"},   {"", "/cgi/app", "/cgi/app/"}, {"", "", "/"},
        {"h", "a\\b", "h/a/b/"},          {"h", "\\a", "h/a/"},          {"h", "a/", "h/a/"},
        {"h1", "/a", "h1/a/"},            {"", "a", "/a/"},              {"h", "", "h/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lrwp_application_key(c.host, c.name), c.key) << c.host << " " << c.name;
}

// The caller owns the returned stream and must release it with mem_free.
MemFile* stream_of(const std::string& bytes)
{
    MemFile* f = mem_open(nullptr, "w+b", 0);
    mem_write(bytes.data(), 1, bytes.size(), f);
    return f;
}

TEST(LrwpWire, RequestFrames)
{
    // Each part is preceded by its byte count in nine decimal digits; the NULs count too, so
    // "A=1\0B=2\0" is 8. The expected literals are split after \0 because following digits would
    // be read as part of an octal escape.
    const struct {
        std::string env, body, frame;
    } cases[] = {
        {"A=1\0B=2\0"s, "hello", "000000008A=1\0B=2\0" "000000005hello"s},
        {"", "", "000000000000000000"},
        {"X=\0"s, "", "000000003X=\0" "000000000"s},
    };
    for (const auto& c : cases) {
        MemFile* env = stream_of(c.env);
        MemFile* body = stream_of(c.body);
        MemFile* frame = lrwp_frame_build(env, body);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(mem_text(frame), c.frame);
        mem_free(frame);
        mem_free(env);
        mem_free(body);
    }
    MemFile* empty = lrwp_frame_build(nullptr, nullptr);
    EXPECT_EQ(mem_text(empty), "000000000000000000");
    mem_free(empty);
    // A field over nine digits is refused rather than written wrong.
    MemFile huge{};
    // Only the size is set and no data stands behind it, so the refusal must come before any byte
    // is copied.
    huge.size = LRWP_FIELD_MAX + 1;
    EXPECT_EQ(lrwp_frame_build(&huge, nullptr), nullptr);
    EXPECT_EQ(lrwp_frame_build(nullptr, &huge), nullptr);
}

TEST(LrwpWire, ReplyLengthForms)
{
    // Leading blanks and one sign are accepted, then digits up to the first other byte: "
    // 12abcde" gives 12. At least one digit is required, and a negative value is refused, though
    // minus zero passes.
    const struct {
        const char* nine;
        int ok;
        uint32_t value;
    } cases[] = {
        {"000000012", 1, 12},        {"      +12", 1, 12},       {"  12abcde", 1, 12},
        {"5        ", 1, 5},         {"000000000", 1, 0},        {"-00000000", 1, 0},
        {"999999999", 1, 999999999}, {"+99999999", 1, 99999999}, {"\t\t\t\t\t\t\t\t7", 1, 7},
        {"-00000001", 0, 0},         {"abcdefghi", 0, 0},        {"         ", 0, 0},
        {"+-1234567", 0, 0},         {"        -", 0, 0},
    };
    for (const auto& c : cases) {
        // No accepted case expects 77, so a success that leaves the output unwritten is noticed.
        uint32_t v = 77;
        EXPECT_EQ(lrwp_length_parse(reinterpret_cast<const uint8_t*>(c.nine), &v), c.ok) << c.nine;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.nine;
        }
    }
    // Exactly nine bytes are read: a tenth digit right after them is not part of the length.
    const char ten[] = "0000000012";
    uint32_t v = 0;
    EXPECT_EQ(lrwp_length_parse(reinterpret_cast<const uint8_t*>(ten), &v), 1);
    EXPECT_EQ(v, 1u);
}

} // namespace
