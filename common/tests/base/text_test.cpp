/*
 * Table-driven GoogleTest suites fix the exact output of the text helpers: quoting for debug
 * output, UTF-8 checking and lossy repair, trimming, lowercasing, log escaping, URL encoding,
 * decimal parsing, cutting and secret masking. Most suites share Case, a name with an input and an
 * expected string. Each suite is instantiated with a lambda that turns the case name into the
 * test-name suffix. No test depends on another or on shared state, so cases can be added or
 * reordered freely.
 */
#include "qm/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of a string-in, string-out table; the lambda in each INSTANTIATE call uses name as the
// test suffix, so it must be unique within its suite and hold only letters, digits and
// underscores.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Prints only the name, so GoogleTest labels a failing parameter by name instead of dumping raw
// input bytes that may hold controls or invalid UTF-8.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// ---- debug_quote -------------------------------------------------------------------------------------------------

class DebugQuoteTest : public ::testing::TestWithParam<Case> {};

// The output is always wrapped in double quotes, even for empty input.
TEST_P(DebugQuoteTest, QuotesAndEscapes) { EXPECT_EQ(qm::debug_quote(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuoteTest,
    ::testing::Values(
        Case{"empty", "", R"("")"}, Case{"plain", "known_bad", R"("known_bad")"},
        Case{"blank_and_punctuation", "a b~!#$%&()*+,-./:;<=>?@[]^_`{|}", R"("a b~!#$%&()*+,-./:;<=>?@[]^_`{|}")"},
        Case{"double_quote", "a\"b", R"("a\"b")"}, Case{"backslash", "a\\b", R"("a\\b")"},
        Case{"single_quote_kept", "it's", R"("it's")"}, Case{"tab", "a\tb", R"("a\tb")"},
        Case{"carriage_return", "a\rb", R"("a\rb")"}, Case{"line_feed", "a\nb", R"("a\nb")"},
        Case{"nul", std::string("a\0b", 3), R"("a\0b")"}, Case{"control_01", "\x01", R"("\u{1}")"},
        Case{"escape_char", "\x1b[31m", R"("\u{1b}[31m")"}, Case{"unit_separator", "\x1f", R"("\u{1f}")"},
        Case{"delete", "\x7f", R"("\u{7f}")"}, Case{"c1_next_line", "\xc2\x85", R"("\u{85}")"},
        Case{"c1_last", "\xc2\x9f", R"("\u{9f}")"}, Case{"no_break_space", "\xc2\xa0", R"("\u{a0}")"},
        Case{"soft_hyphen", "\xc2\xad", R"("\u{ad}")"}, Case{"zero_width_space", "\xe2\x80\x8b", R"("\u{200b}")"},
        Case{"line_separator", "\xe2\x80\xa8", R"("\u{2028}")"},
        Case{"paragraph_separator", "\xe2\x80\xa9", R"("\u{2029}")"},
        Case{"ideographic_space", "\xe3\x80\x80", R"("\u{3000}")"}, Case{"bom", "\xef\xbb\xbf", R"("\u{feff}")"},
        Case{"private_use", "\xee\x80\x80", R"("\u{e000}")"}, Case{"unassigned", "\xcd\xb8", R"("\u{378}")"},
        Case{"last_code_point", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
        Case{"combining_acute", "e\xcc\x81", R"("e\u{301}")"},
        Case{"variation_selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
        Case{"printable_non_ascii", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
             "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        Case{"replacement_char_kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        Case{"invalid_bytes_read_lossy", "a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
        Case{"mixed", "C:\\dir\n\"x\"\t", R"("C:\\dir\n\"x\"\t")"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- debug_path --------------------------------------------------------------------------------------------------

class DebugPathTest : public ::testing::TestWithParam<Case> {};

// Same quoting as debug_quote, except for bytes that are not valid UTF-8.
TEST_P(DebugPathTest, QuotesAndEscapes) { EXPECT_EQ(qm::debug_path(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, DebugPathTest,
                         ::testing::Values(Case{"empty", "", R"("")"}, Case{"plain", "/tmp/a.exe", R"("/tmp/a.exe")"},
                                           Case{"single_quote_kept", "/tmp/it's", R"("/tmp/it's")"},
                                           Case{"double_quote_backslash", "/a\"b\\c", R"("/a\"b\\c")"},
                                           Case{"line_feed", "/tmp/x\nQUICK SCAN HIT: y",
                                                R"("/tmp/x\nQUICK SCAN HIT: y")"},
                                           Case{"control", "/tmp/\x1b", R"("/tmp/\u{1b}")"},
                                           Case{"invalid_byte", "/tmp/\xff.bin", R"("/tmp/\xFF.bin")"},
                                           Case{"truncated_sequence", "/tmp/\xe2\x82", R"("/tmp/\xE2\x82")"},
                                           Case{"surrogate_bytes", "\xed\xa0\x80", R"("\xED\xA0\x80")"},
                                           Case{"valid_non_ascii", "/home/j\xc3\xb6rg", "\"/home/j\xc3\xb6rg\""},
                                           Case{"combining", "/e\xcc\x81", R"("/e\u{301}")"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugPath, AcceptsFilesystemPath) {
  // The std::filesystem::path overload gives the same text as the string overload for the same
  // bytes.
  EXPECT_EQ(qm::debug_path(std::filesystem::path("/var/lib/quillmarch")), R"("/var/lib/quillmarch")");
}

// ---- debug_option / debug_list -----------------------------------------------------------------------------------

TEST(DebugOption, TextPathAndNumber) {
  // An empty optional prints as the bare word None, and a present value as Some(...).
  EXPECT_EQ(qm::debug_option(std::optional<std::string>{}), "None");
  EXPECT_EQ(qm::debug_option(std::optional<std::string>{"bloom"}), R"(Some("bloom"))");
  // Text inside Some uses the same escaping as debug_quote.
  EXPECT_EQ(qm::debug_option(std::optional<std::string>{"a\"b\n"}), R"(Some("a\"b\n"))");
  // An empty string is still a present value, so it prints as Some("") and never as None.
  EXPECT_EQ(qm::debug_option(std::optional<std::string>{""}), R"(Some(""))");
  EXPECT_EQ(qm::debug_option(std::optional<std::filesystem::path>{}), "None");
  // Path values follow debug_path rules, so the invalid byte shows as \xFF rather than U+FFFD.
  EXPECT_EQ(qm::debug_option(std::optional<std::filesystem::path>{"/r/\xff"}), R"(Some("/r/\xFF"))");
  EXPECT_EQ(qm::debug_option(std::optional<int>{}), "None");
  // Numbers print in bare decimal, without quotes.
  EXPECT_EQ(qm::debug_option(std::optional<int>{100}), "Some(100)");
  EXPECT_EQ(qm::debug_option(std::optional<std::int64_t>{-7}), "Some(-7)");
  // The largest uint32 value prints unsigned in full, not as a negative number.
  EXPECT_EQ(qm::debug_option(std::optional<std::uint32_t>{4294967295u}), "Some(4294967295)");
}

TEST(DebugList, EmptyOneAndMany) {
  // An empty list gives just the brackets, with no space inside.
  EXPECT_EQ(qm::debug_list({}), "[]");
  EXPECT_EQ(qm::debug_list({"a"}), R"(["a"])");
  // Elements are quoted and escaped like debug_quote and joined with a comma and one space; an
  // empty string still gives its own "".
  EXPECT_EQ(qm::debug_list({"a", "b\"c", ""}), R"(["a", "b\"c", ""])");
  EXPECT_EQ(qm::debug_list({"/usr/bin/quillmarch-service", "--console"}),
            R"(["/usr/bin/quillmarch-service", "--console"])");
}

// ---- lossy_utf8 / is_valid_utf8 ----------------------------------------------------------------------------------

struct Utf8Case {
  // Name used as the test suffix and as the printed label.
  const char* name;
  std::string input;
  // Expected output of lossy_utf8 for input.
  std::string lossy;
  // Expected result of is_valid_utf8; in every row lossy equals input exactly when this is true.
  bool valid;
};

// Prints only the name, so invalid test bytes are never dumped raw.
std::ostream& operator<<(std::ostream& os, const Utf8Case& c) { return os << c.name; }

// Concatenated with literals to build expected lossy outputs; each R stands for one replaced
// invalid run.
const std::string R = "\xef\xbf\xbd";  // U+FFFD

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Both functions run on the same input, so the validity flag and the repair are checked to agree.
TEST_P(Utf8Test, LossyAndValidity) {
  EXPECT_EQ(qm::lossy_utf8(GetParam().input), GetParam().lossy);
  EXPECT_EQ(qm::is_valid_utf8(GetParam().input), GetParam().valid);
}

// One replacement is emitted per maximal invalid run. A lead byte whose continuations are valid
// but cut short gives one R; for example, truncated_at_end turns three bytes into a single R. A
// byte that can never start a sequence (C0, C1, F5, FF, a lone continuation) gives one R each. So
// does a lead whose next byte is outside its allowed range, which is why the overlong, surrogate
// and above_max cases give one R per byte. In lead_then_lead the second lead byte ends the first
// run, and decoding restarts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"empty", "", "", true}, Utf8Case{"ascii", "abc", "abc", true},
        Utf8Case{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3), true},
        Utf8Case{"two_three_four_byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                 true},
        Utf8Case{"boundaries", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                 "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
        // The Unicode standard's example of maximal subparts: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        Utf8Case{"standard_example",
                 "a\xf1\x80\x80\xe1\x80\xc2"
                 "b\x80"
                 "c\x80\xbf"
                 "d",
                 "a" + R + R + R + "b" + R + "c" + R + R + "d", false},
        Utf8Case{"lone_continuation", "\x80", R, false}, Utf8Case{"two_continuations", "\x80\xbf", R + R, false},
        Utf8Case{"overlong_two_byte", "\xc0\xaf", R + R, false}, Utf8Case{"c1_lead", "\xc1\xbf", R + R, false},
        Utf8Case{"overlong_three_byte", "\xe0\x80\xaf", R + R + R, false},
        Utf8Case{"surrogate", "\xed\xa0\x80", R + R + R, false},
        Utf8Case{"overlong_four_byte", "\xf0\x80\x80\x80", R + R + R + R, false},
        Utf8Case{"above_max", "\xf4\x90\x80\x80", R + R + R + R, false}, Utf8Case{"f5_lead", "\xf5\x80", R + R, false},
        Utf8Case{"ff_fe", "\xff\xfe", R + R, false}, Utf8Case{"truncated_at_end", "ab\xf0\x9f\x98", "ab" + R, false},
        Utf8Case{"truncated_then_ascii",
                 "\xe2\x82"
                 "A",
                 R + "A", false},
        Utf8Case{"lead_then_lead", "\xc3\xc3\xa9", R + "\xc3\xa9", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- trim_unicode_whitespace -------------------------------------------------------------------------------------

class TrimTest : public ::testing::TestWithParam<Case> {};

// Only leading and trailing characters are removed; whitespace inside the text is kept.
TEST_P(TrimTest, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(qm::trim_unicode_whitespace(GetParam().input), GetParam().expected);
}

// The cases fix which characters count as white space. ASCII blanks, NEL, no-break space, Ogham
// space, the en quad to hair space range, the line and paragraph separators, narrow no-break
// space, math space and ideographic space are trimmed. Zero width space, the Mongolian vowel
// separator and BOM are kept. An invalid byte is not white space, so it stops the trim and the
// spaces around it still go.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(Case{"empty", "", ""}, Case{"only_ascii_space", " \t\n\v\f\r ", ""},
                      Case{"nothing_to_trim", "abc", "abc"}, Case{"ascii_both_ends", " \t\n abc \r\n", "abc"},
                      Case{"inner_kept", "  a b\tc  ", "a b\tc"}, Case{"next_line", "\xc2\x85x\xc2\x85", "x"},
                      Case{"no_break_space", "\xc2\xa0x\xc2\xa0", "x"}, Case{"ogham_space", "\xe1\x9a\x80x", "x"},
                      Case{"en_quad_to_hair_space", "\xe2\x80\x80\xe2\x80\x8ax", "x"},
                      Case{"line_paragraph_separators", "x\xe2\x80\xa8\xe2\x80\xa9", "x"},
                      Case{"narrow_nbsp_math_space", "\xe2\x80\xafx\xe2\x81\x9f", "x"},
                      Case{"ideographic_space", "\xe3\x80\x80x\xe3\x80\x80", "x"},
                      Case{"all_unicode_space", "\xe3\x80\x80\xc2\xa0 \n", ""},
                      Case{"zero_width_space_kept", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
                      Case{"mongolian_vowel_separator_kept", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
                      Case{"bom_kept", "\xef\xbb\xbfx", "\xef\xbb\xbfx"}, Case{"invalid_byte_kept", " \xff ", "\xff"},
                      Case{"non_ascii_content", " j\xc3\xb6rg\n", "j\xc3\xb6rg"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unicode_lower -------------------------------------------------------------------------------------------------

class UnicodeLowerTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnicodeLowerTest, LowersEveryCharacterWithALowerForm) {
  // Lowering works per code point, and the result may differ in byte length from the input.
  EXPECT_EQ(qm::unicode_lower(GetParam().input), GetParam().expected);
}

// Characters with no lower form stay unchanged. Invalid bytes pass through untouched while the
// ASCII letters around them are still lowered, so bad input never aborts the conversion.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeLowerTest,
                         ::testing::Values(Case{"empty", "", ""}, Case{"ascii", "NC-Evil_1", "nc-evil_1"},
                                           Case{"latin1", "J\xc3\x96RG", "j\xc3\xb6rg"},
                                           Case{"greek", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},
                                           Case{"cyrillic", "\xd0\x96", "\xd0\xb6"},
                                           Case{"no_lower_form_kept", "\xe6\x97\xa5", "\xe6\x97\xa5"},
                                           Case{"invalid_bytes_kept",
                                                "A\xff"
                                                "B",
                                                "a\xff"
                                                "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- escape_for_log ----------------------------------------------------------------------------------------------

class EscapeForLogTest : public ::testing::TestWithParam<Case> {};

// Unlike debug_quote, no quotes are added and quote, backslash and single quote stay raw.
TEST_P(EscapeForLogTest, EscapesControlsOnly) { EXPECT_EQ(qm::escape_for_log(GetParam().input), GetParam().expected); }

// Only C0 and C1 controls, DEL, the line and paragraph separators and the bidi embedding, override
// and isolate characters are escaped. Other non-ASCII text stays raw, no-break spaces included.
// Escaping newline, CR and the separators keeps an injected fake entry on the same log line, as
// forged_line shows. Escaping the bidi characters stops text like exe.…txt from being shown
// reordered. Invalid bytes are kept raw, so in invalid_bytes_kept only the newline between them
// changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeForLogTest,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"plain", "/tmp/a.exe", "/tmp/a.exe"},
        Case{"forged_line", "/tmp/x\nQUICK SCAN HIT: y", R"(/tmp/x\nQUICK SCAN HIT: y)"},
        Case{"carriage_return", "a\rb", R"(a\rb)"}, Case{"tab", "a\tb", R"(a\tb)"},
        Case{"nul", std::string("a\0b", 3), R"(a\0b)"}, Case{"escape_sequence", "\x1b[2J", R"(\u{1b}[2J)"},
        Case{"delete", "\x7f", R"(\u{7f})"}, Case{"c1_controls", "\xc2\x85\xc2\x9b", R"(\u{85}\u{9b})"},
        Case{"quotes_and_backslash_kept", "a\"b\\c'd", "a\"b\\c'd"},
        Case{"non_ascii_kept", "\xc3\xa9\xc2\xa0\xe2\x80\xaf\xe2\x81\xa5", "\xc3\xa9\xc2\xa0\xe2\x80\xaf\xe2\x81\xa5"},
        Case{"line_and_paragraph_separators", "a\xe2\x80\xa8QUICK SCAN HIT: b\xe2\x80\xa9",
             R"(a\u{2028}QUICK SCAN HIT: b\u{2029})"},
        Case{"bidi_embeddings_and_overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
             R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
        Case{"bidi_isolates", "exe.\xe2\x81\xa6txt\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
             R"(exe.\u{2066}txt\u{2067}\u{2068}\u{2069})"},
        Case{"invalid_bytes_kept", "\xff\n\x80", "\xff\\n\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- percent_encode ----------------------------------------------------------------------------------------------

class PercentEncodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(PercentEncodeTest, EncodesReservedBytes) {
  // Works byte by byte, without checking UTF-8.
  EXPECT_EQ(qm::percent_encode(GetParam().input), GetParam().expected);
}

// Only the unreserved ASCII set A-Z, a-z, 0-9 and -._~ stays. Every other byte becomes %XX with
// uppercase hex, so a blank becomes %20, never +, and + itself becomes %2B. NUL, DEL and 0xFF in
// raw_bytes show that byte values are encoded, not characters.
INSTANTIATE_TEST_SUITE_P(Cases, PercentEncodeTest,
                         ::testing::Values(Case{"empty", "", ""}, Case{"unreserved", "AZaz09-._~", "AZaz09-._~"},
                                           Case{"device_id", "3f2a-9c.host_1~", "3f2a-9c.host_1~"},
                                           Case{"blank_and_plus", "a b+c", "a%20b%2Bc"},
                                           Case{"query_syntax", "a&b=c?d#e/f%", "a%26b%3Dc%3Fd%23e%2Ff%25"},
                                           Case{"non_ascii_upper_hex", "\xc3\xa9", "%C3%A9"},
                                           Case{"raw_bytes", std::string("\x00\x7f\xff", 3), "%00%7F%FF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encode_path_segment -----------------------------------------------------------------------------------------

class PathSegmentTest : public ::testing::TestWithParam<Case> {};

TEST_P(PathSegmentTest, KeepsTheTextOneSegment) {
  // The result must always form exactly one URL path segment.
  EXPECT_EQ(qm::encode_path_segment(GetParam().input), GetParam().expected);
}

// Besides percent_encode's rules, a whole segment of "." or ".." is encoded as %2E or %2E%2E, so
// it cannot act as a dot segment. "..." is not a dot segment and stays. Slashes are encoded, so
// "../../../ingest" stays one segment, and "%41" becomes "%2541" so it is not decoded to another
// character.
INSTANTIATE_TEST_SUITE_P(Cases, PathSegmentTest,
                         ::testing::Values(Case{"object_id", "65f1c0a2b3d4e5f6a7b8c9d0", "65f1c0a2b3d4e5f6a7b8c9d0"},
                                           Case{"unreserved", "a-b.c_d~e", "a-b.c_d~e"}, Case{"query", "x?y", "x%3Fy"},
                                           Case{"fragment", "p#q", "p%23q"},
                                           Case{"parent_steps", "../../../ingest", "..%2F..%2F..%2Fingest"},
                                           Case{"blank", "a b", "a%20b"}, Case{"percent", "%41", "%2541"},
                                           Case{"dot", ".", "%2E"}, Case{"dot_dot", "..", "%2E%2E"},
                                           Case{"three_dots", "...", "..."}, Case{"non_ascii", "\xc3\xa9", "%C3%A9"},
                                           Case{"control", "a\nb", "a%0Ab"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encode_query_value ------------------------------------------------------------------------------------------

class QueryValueTest : public ::testing::TestWithParam<Case> {};

TEST_P(QueryValueTest, EncodesOnlyWhatAUrlCannotCarry) {
  // Much looser than percent_encode: most printable ASCII passes through.
  EXPECT_EQ(qm::encode_query_value(GetParam().input), GetParam().expected);
}

// Blanks, controls, #, non-ASCII and invalid bytes are encoded in uppercase hex, while & = ? / +
// and the other punctuation stay raw. A % that starts a valid %HH escape, in any hex case, is
// kept, so encoded input is not encoded twice. Any other % becomes %25. For example, "%%41": the
// first % is followed by "%4", not two hex digits, so it gives %25, and the following %41 is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryValueTest,
    ::testing::Values(Case{"empty", "", ""},
                      Case{"uuid", "3f2a9c1e-0b4d-4e8f-9a6b-2c1d0e9f8a7b", "3f2a9c1e-0b4d-4e8f-9a6b-2c1d0e9f8a7b"},
                      Case{"url_safe_punctuation", "a&b=c?d/e+f:g@h!$'()*,;~_.-[]\"<>{}|^`",
                           "a&b=c?d/e+f:g@h!$'()*,;~_.-[]\"<>{}|^`"},
                      Case{"blank", " t+SECRET ", "%20t+SECRET%20"},
                      Case{"controls",
                           std::string("a\tb\nc\0"
                                       "d\x7f\x1b",
                                       9),
                           "a%09b%0Ac%00d%7F%1B"},
                      Case{"hash", "a#b", "a%23b"}, Case{"escapes_kept", "%41%e9%fF", "%41%e9%fF"},
                      Case{"lone_percent", "%", "%25"}, Case{"percent_one_digit", "%4", "%254"},
                      Case{"percent_not_hex", "t+%&x%zz%4g", "t+%25&x%25zz%254g"},
                      Case{"percent_before_escape", "%%41", "%25%41"},
                      Case{"non_ascii_upper_hex", "caf\xc3\xa9 \xe2\x80\xa8", "caf%C3%A9%20%E2%80%A8"},
                      Case{"invalid_bytes", "\xff\x80", "%FF%80"}),
    [](const auto& info) { return std::string(info.param.name); });
// ---- cut_text / mask_secrets -------------------------------------------------------------------------------------

TEST(AsciiLower, LowerCasesAsciiLettersOnly) {
  // Only A-Z change; digits, punctuation and blanks stay.
  EXPECT_EQ(qm::ascii_lower("MiXeD 09-_Z"), "mixed 09-_z");
  // Multi-byte characters are left byte for byte, even when they have a lowercase form.
  EXPECT_EQ(qm::ascii_lower("\xC3\x84"), "\xC3\x84");  // "Ä" stays
  EXPECT_EQ(qm::ascii_lower(""), "");
}

// Each row gives one text and the expected result from three parsers.
TEST(ParseDecimal, WholeTextInRangeOrNone) {
  // Each std::optional member is the expected result, or nullopt for rejection, from the unsigned
  // parser, the signed parser and the plus-accepting unsigned parser.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> with_plus;
  };
  // The whole text must be decimal digits. Empty text, blanks, a decimal point or trailing junk
  // give nullopt. Only the signed parser takes a leading '-', and only parse_decimal_plus takes
  // one leading '+'; "+" alone or "++5" fail everywhere. 18446744073709551615 is the uint64
  // maximum and parses, but it is above the int64 maximum, so the signed form rejects it. One more
  // than that overflows, and all three report nullopt rather than wrapping.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"+42", std::nullopt, std::nullopt, 42},
      {"++5", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the text gives the failing input with each mismatch.
    EXPECT_EQ(qm::parse_decimal<std::uint64_t>(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(qm::parse_decimal<std::int64_t>(c.text), c.signed_value) << c.text;
    EXPECT_EQ(qm::parse_decimal_plus<std::uint64_t>(c.text), c.with_plus) << c.text;
  }
  // 256 is one past the largest uint8, so range checking follows the template type.
  EXPECT_EQ(qm::parse_decimal<std::uint8_t>("256"), std::nullopt);
}

// The limit counts bytes, and the marker is added after the cut, so output can exceed max.
TEST(CutText, KeepsShortTextsAndCutsLongOnesAtACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Cut {
    const char* name;
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // A cut that would land inside a multi-byte character backs off to that character's start. The
  // euro sign takes bytes 2 to 4 of "ab€cd", so a limit of 4 keeps "ab" and a limit of 5 keeps
  // "ab€". Invalid bytes count as one-byte units, so a limit of 3 keeps one 0xFF. A zero limit
  // leaves only the marker, and text at exactly the limit gets no marker.
  const Cut cases[] = {
      {"empty", "", 4, ""},
      {"exactly_the_limit", "abcd", 4, "abcd"},
      {"one_over", "abcde", 4, "abcd... [truncated]"},
      {"zero_limit", "a", 0, "... [truncated]"},
      {"limit_inside_a_character", "ab" + euro + "cd", 4, "ab... [truncated]"},
      {"limit_after_a_character", "ab" + euro + "cd", 5, "ab" + euro + "... [truncated]"},
      {"invalid_bytes_are_single_units", "ab\xff\xff\xff", 3, "ab\xff... [truncated]"},
  };
  // The three-argument cut_text is checked against every table row.
  for (const auto& c : cases) EXPECT_EQ(qm::cut_text(c.input, c.max), c.expected) << c.name;
  // The default keeps a log line's worth.
  EXPECT_EQ(qm::cut_text(std::string(qm::kMaxLoggedTextBytes, 'x')), std::string(qm::kMaxLoggedTextBytes, 'x'));
  // Without a limit, cut_text uses kMaxLoggedTextBytes; one byte over the limit is enough to cut
  // and add the marker.
  EXPECT_EQ(qm::cut_text(std::string(qm::kMaxLoggedTextBytes + 1, 'x')),
            std::string(qm::kMaxLoggedTextBytes, 'x') + "... [truncated]");
}

// Each row gives an input, the secrets to hide and the expected masked text.
TEST(MaskSecrets, ReplacesEveryOccurrenceOfEachNonBlankSecret) {
  struct Mask {
    const char* name;
    std::string input;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // Every match becomes "***", whatever the secret's length, so "k1k1" gives two masks. Empty or
  // all-blank secrets are ignored. A longer secret that contains a shorter one wins whatever the
  // list order; if "key" were applied first, the result would be "tok-***-1". Masked output is not
  // scanned again, so a "*" secret ends after one pass.
  const Mask cases[] = {
      {"none", "a key", {}, "a key"},
      {"every_occurrence", "k1 and k1k1", {"k1"}, "*** and ******"},
      {"two_secrets", "key=K token=T", {"K", "T"}, "key=*** token=***"},
      {"longer_first", "tok-key-1", {"key", "tok-key-1"}, "***"},
      {"blank_left_alone", "a  b", {"", "  ", "\t"}, "a  b"},
      {"star_secret_does_not_loop", "a*b", {"*"}, "a***b"},
  };
  for (const auto& c : cases) {
    // The views point into c.secrets, which lives for the whole loop iteration.
    std::vector<std::string_view> views(c.secrets.begin(), c.secrets.end());
    std::string got;
    // mask_secrets is called with a braced list, whose length is fixed where it is written, so
    // each table size gets its own call. The default branch passes the first three secrets, which
    // covers every row.
    switch (views.size()) {
      case 0:
        got = qm::mask_secrets(c.input, {});
        break;
      case 1:
        got = qm::mask_secrets(c.input, {views[0]});
        break;
      case 2:
        got = qm::mask_secrets(c.input, {views[0], views[1]});
        break;
      default:
        got = qm::mask_secrets(c.input, {views[0], views[1], views[2]});
        break;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
