/*
 * Tests `LocalBloom` and its manifest. Probe positions are checked against `reference_probes`, and
 * bit sets are built with `bitset_with`. `from_parts` shape checks, `bloom_fallback_hits` and the
 * manifest's written form, signed text, reader and checks are covered. The `BloomDir` fixture
 * writes a manifest and bit set into a temporary intel folder. It reads `load_from_dir`'s outcome
 * as one vector: the error chain, "<filter>" or "<nothing>".
 */
#include "detection/intel/local_bloom.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"

// Hashes in any letter case must match, so tests compare the upper-case spelling too.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The probe indices of a hash, computed independently of the filter: SHA-256 of the decoded bytes followed by 01
// and by 02, first 8 digest bytes little-endian, x = a + i*b wrapping, index = x mod m.
std::vector<std::uint64_t> reference_probes(const std::string& hex, std::uint64_t m_bits, std::uint32_t k) {
  std::string bytes;
  // Decodes 64 hex digits into 32 bytes; the input is assumed to be a well-formed hash.
  for (std::size_t i = 0; i < 64; i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto seed = [&](char suffix) {
    const std::string digest = sha256_hex(bytes + suffix);
    std::uint64_t v = 0;
    // Digest bytes 7 down to 0 are shifted in, so digest byte 0 ends up lowest: a little-endian
    // read.
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(digest.substr(2 * i, 2), nullptr, 16);
    return v;
  };
  const std::uint64_t a = seed('\x01');
  std::uint64_t b = seed('\x02');
  // A `b` of 0 would make every probe equal `a`, so 1 is used instead.
  if (b == 0) b = 1;
  std::vector<std::uint64_t> out;
  // `a + i*b` wraps modulo 2^64 before the reduction by `m_bits`.
  for (std::uint64_t i = 0; i < k; ++i) out.push_back((a + i * b) % m_bits);
  return out;
}

std::string bitset_with(std::uint64_t m_bits, const std::vector<std::uint64_t>& indices) {
  // Bytes are rounded up, so 9 bits take 2 bytes. Bit i lives in byte i/8 at bit i%8, lowest bit
  // first: index 469 is byte 58, bit 5.
  std::string bits((m_bits + 7) / 8, '\0');
  for (auto i : indices) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  return bits;
}

LocalBloom filter(std::string bits, std::uint64_t m_bits, std::uint32_t k) {
  auto f = LocalBloom::from_parts(std::move(bits), m_bits, k);
  EXPECT_TRUE(f) << f.error().display();
  return std::move(*f);
}

TEST(LocalBloomProbes, WorkedExample) {
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  // 469 = 58*8+5, 302 = 37*8+6, 519 = 64*8+7.
  EXPECT_EQ(reference_probes(kAbc, 1000, 3), (std::vector<std::uint64_t>{469, 302, 519}));
  // Bit 5 of byte 58, bit 6 of byte 37, bit 7 of byte 64 (the third probe has wrapped past 2^64).
  std::string bits(125, '\0');
  bits[58] = 1 << 5;
  bits[37] = 1 << 6;
  bits[64] = static_cast<char>(1 << 7);
  const LocalBloom present = filter(bits, 1000, 3);
  // Lower, upper and mixed spellings of the same hash.
  for (const std::string& spelling : {kAbc, upper(kAbc), upper(kAbc.substr(0, 32)) + kAbc.substr(32)}) {
    EXPECT_TRUE(present.contains_sha256_hex(spelling)) << spelling;
  }
  // Clearing any one probed bit makes the hash absent.
  for (int byte : {58, 37, 64}) {
    std::string missing = bits;
    missing[byte] = 0;
    EXPECT_FALSE(filter(missing, 1000, 3).contains_sha256_hex(kAbc)) << byte;
  }
  // Every other bit set and these three clear: absent, so no other index (a big-endian reading of the digests,
  // a sum that does not wrap) is probed.
  std::string all_but(125, '\xff');
  all_but[58] = static_cast<char>(0xff & ~(1 << 5));
  all_but[37] = static_cast<char>(0xff & ~(1 << 6));
  all_but[64] = static_cast<char>(0xff & ~(1 << 7));
  EXPECT_FALSE(filter(all_but, 1000, 3).contains_sha256_hex(kAbc));
}

TEST(LocalBloomProbes, AgreesWithReferenceAcrossShapes) {
  struct Shape {
    std::uint64_t m_bits;
    std::uint32_t k;
  };
  // Shapes include a single bit, where every probe is index 0, sizes that are not multiples of 8,
  // and large odd sizes.
  for (const Shape& s : std::vector<Shape>{{1, 1}, {7, 2}, {8, 5}, {9, 3}, {1000, 3}, {65'536, 7}, {1'000'003, 13}}) {
    for (const char* word : {"abc", "", "quill", "march"}) {
      const std::string hash = sha256_hex(word);
      const auto probes = reference_probes(hash, s.m_bits, s.k);
      EXPECT_TRUE(filter(bitset_with(s.m_bits, probes), s.m_bits, s.k).contains_sha256_hex(hash))
          << s.m_bits << "/" << s.k << " " << word;
      // Clearing the last probed bit alone makes it absent (unless an earlier probe hit the same bit).
      std::vector<std::uint64_t> fewer(probes.begin(), probes.end() - 1);
      if (std::find(fewer.begin(), fewer.end(), probes.back()) == fewer.end()) {
        EXPECT_FALSE(filter(bitset_with(s.m_bits, fewer), s.m_bits, s.k).contains_sha256_hex(hash))
            << s.m_bits << "/" << s.k << " " << word;
      }
    }
  }
}

TEST(LocalBloomProbes, MalformedHashesAreAbsent) {
  // All ones holds every well-formed hash and all zeros holds none. So in `ones`, an absent result
  // can only come from refusing the text as a hash.
  const LocalBloom ones = filter(std::string(125, '\xff'), 1000, 3);
  const LocalBloom zeros = filter(std::string(125, '\0'), 1000, 1);
  EXPECT_TRUE(ones.contains_sha256_hex(kAbc));
  EXPECT_TRUE(ones.contains_sha256_hex(std::string(64, '0')));
  EXPECT_FALSE(zeros.contains_sha256_hex(kAbc));
  EXPECT_FALSE(zeros.contains_sha256_hex(std::string(64, 'f')));
  // Wrong length, a non-hex digit, a blank, a minus sign or a NUL byte each make the text not a
  // hash.
  const std::vector<std::string> bad = {
      "",
      kAbc.substr(1),
      kAbc + "0",
      "g" + kAbc.substr(1),
      kAbc.substr(0, 63) + "g",
      " " + kAbc.substr(1),
      kAbc.substr(1) + " ",
      kAbc.substr(0, 30) + "-1" + kAbc.substr(32),
      kAbc.substr(0, 10) + std::string(1, '\0') + kAbc.substr(11),
  };
  for (const auto& h : bad) EXPECT_FALSE(ones.contains_sha256_hex(h)) << h;
}

TEST(LocalBloomParts, RefusesBadShapes) {
  struct Case {
    std::size_t len;
    std::uint64_t m_bits;
    std::uint32_t k;
    std::string error;  // empty: accepted
  };
  // The length must be the byte count rounded up without wrapping. For 2^64−1 bits that is 2^61
  // bytes, while (m+7)/8 in 64 bits would wrap to 0. `m_bits` 0 is reported before `k_hashes` 0.
  const std::vector<Case> cases = {
      {1, 8, 1, ""},
      {2, 9, 1, ""},
      {125, 1000, 3, ""},
      {1, 9, 1, "bloom bitset size mismatch: got 1 bytes, want 2 (m_bits=9)"},
      {0, 0, 1, "bloom manifest refused: m_bits=0"},
      {0, 0, 0, "bloom manifest refused: m_bits=0"},
      {1, 8, 0, "bloom manifest refused: k_hashes=0"},
      {0, UINT64_MAX, 1,
       "bloom bitset size mismatch: got 0 bytes, want 2305843009213693952 (m_bits=18446744073709551615)"},
  };
  for (const auto& c : cases) {
    auto f = LocalBloom::from_parts(std::string(c.len, '\0'), c.m_bits, c.k);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.m_bits;
    } else {
      ASSERT_FALSE(f) << c.m_bits;
      EXPECT_EQ(f.error().display(), c.error);
    }
  }
}

TEST(BloomFallbackHits, OnlyHeldHashesInOrder) {
  const std::string h1 = sha256_hex("one"), h2 = sha256_hex("two"), h3 = sha256_hex("three");
  // The filter holds h1 and h3 only; the assert confirms h2 is not a false positive.
  auto probes = reference_probes(h1, 4096, 3);
  auto p3 = reference_probes(h3, 4096, 3);
  probes.insert(probes.end(), p3.begin(), p3.end());
  const LocalBloom f = filter(bitset_with(4096, probes), 4096, 3);
  ASSERT_FALSE(f.contains_sha256_hex(h2));

  // Absent hashes and texts that are not hashes give no hit.
  EXPECT_TRUE(bloom_fallback_hits({h2, "not a hash"}, f).empty());
  EXPECT_TRUE(bloom_fallback_hits({}, f).empty());
  const auto hits = bloom_fallback_hits({h1, h2, h3}, f);
  ASSERT_EQ(hits.size(), 2u);
  // Every hit carries the same fixed label, description, confidence and source, and no signature.
  EXPECT_EQ(hits[0], (IntelHit{h1, "known_bad", "Matched offline bloom", 100, "bloom", std::nullopt}));
  EXPECT_EQ(hits[1].sha256, h3);
  EXPECT_EQ(hits[1].confidence, 100);
  EXPECT_FALSE(hits[1].signature);
  // The hash text is copied unchanged.
  EXPECT_EQ(bloom_fallback_hits({upper(h3)}, f)[0].sha256, upper(h3));
}

// The defaults fit: 1000 bits need 125 bytes, the size given.
BloomManifestSigned sample_manifest(std::uint64_t m_bits = 1000, std::uint32_t k = 3, std::string version = "7") {
  return BloomManifestSigned{"quillmarch",
                             "malhashes",
                             std::move(version),
                             "2025-03-01T10:00:00Z",
                             m_bits,
                             k,
                             42,
                             "ab",
                             125,
                             "https://x.example/b.bf",
                             "c2ln"};
}

TEST(BloomManifest, WrittenForm) {
  BloomManifestSigned m = sample_manifest();
  m.product = "q\"u\\i\x01l\n";
  const std::string want =
      "{\n"
      "  \"product\": \"q\\\"u\\\\i\\u0001l\\n\",\n"
      "  \"kind\": \"malhashes\",\n"
      "  \"version\": \"7\",\n"
      "  \"published_at\": \"2025-03-01T10:00:00Z\",\n"
      "  \"m_bits\": 1000,\n"
      "  \"k_hashes\": 3,\n"
      "  \"count\": 42,\n"
      "  \"sha256\": \"ab\",\n"
      "  \"size\": 125,\n"
      "  \"url\": \"https://x.example/b.bf\",\n"
      "  \"signature\": \"c2ln\"\n"
      "}";
  // Two-space indentation, members in declaration order, no trailing newline. The same text reads
  // back to an equal record.
  EXPECT_EQ(render_bloom_manifest(m), want);
  auto back = read_json<BloomManifestSigned>(want);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
}

// What the signature covers: the ten members other than the signature, keys sorted.
TEST(BloomManifest, SignedContent) {
  nlohmann::ordered_json j = to_json(sample_manifest());
  // The signature is dropped before taking the canonical text.
  j.erase("signature");
  EXPECT_EQ(canonical_json(j),
            R"({"count":42,"k_hashes":3,"kind":"malhashes","m_bits":1000,"product":"quillmarch",)"
            R"("published_at":"2025-03-01T10:00:00Z","sha256":"ab","size":125,"url":"https://x.example/b.bf",)"
            R"("version":"7"})");
}

// The signature check writes that text straight from the record: the same bytes as the tree's canonical text.
TEST(BloomManifest, SignedTextIsTheCanonicalTextOfTheRecord) {
  BloomManifestSigned odd = sample_manifest();
  // Besides the escapes, an invalid UTF-8 byte must be carried through unchanged.
  odd.product = "q\"u\\i\x01l\n\xff";
  // The explicit length keeps the embedded NUL and the bytes after it.
  odd.url = std::string("nul\0\xe2\x80\xa8", 7);
  // Maximum integers and an empty `kind` must be written the same way by both paths.
  odd.m_bits = UINT64_MAX;
  odd.k_hashes = UINT32_MAX;
  odd.kind.clear();
  for (const BloomManifestSigned& m : {sample_manifest(), odd}) {
    nlohmann::ordered_json j = to_json(m);
    j.erase("signature");
    EXPECT_EQ(bloom_manifest_signed_text(m), canonical_json(j));
  }
}

TEST(BloomManifest, Reader) {
  const std::string fields =
      R"("product":"p","kind":"k","version":"7","published_at":"t","m_bits":18446744073709551615,)"
      R"("k_hashes":4294967295,"count":0,"sha256":"s","size":1,"url":"u","signature":"g")";
  // The array form lacks its closing bracket here; the loop adds it, with surrounding whitespace.
  const std::string array = R"(["p","k","7","t",18446744073709551615,4294967295,0,"s",1,"u","g")";
  const BloomManifestSigned want{"p", "k", "7", "t", UINT64_MAX, UINT32_MAX, 0, "s", 1, "u", "g"};
  for (const std::string& ok :
       {"{" + fields + "}", "{" + fields + R"(,"extra":[1,{"a":null}]})", " " + array + "]\n\t"}) {
    auto r = read_json<BloomManifestSigned>(ok);
    ASSERT_TRUE(r) << ok << ": " << r.error().display();
    EXPECT_EQ(*r, want);
  }
  struct Case {
    std::string text;
    std::string error;
  };
  // Replaces one member's value text in place. For example, `with("version", "7")` turns
  // `"version":"7"` into `"version":7`.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string t = "{" + fields + "}";
    const std::string k = "\"" + key + "\":";
    const auto at = t.find(k) + k.size();
    const auto end = t.find_first_of(",}", at);
    return t.replace(at, end - at, value);
  };
  // A value past u64, 2^64, is read as floating point and reported as 18446744073709552000.0.
  // "1e3" is refused as floating point even though it is whole.
  const std::vector<Case> cases = {
      {with("k_hashes", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 110"},
      {with("k_hashes", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 102"},
      {with("m_bits", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 88"},
      {with("m_bits", "1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 71"},
      {with("m_bits", "1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 71"},
      {with("size", "null"), "invalid type: null, expected u64 at line 1 column 145"},
      {with("version", "7"), "invalid type: integer `7`, expected a string at line 1 column 37"},
      {"{" + fields + R"(,"kind":"x"})", "duplicate field `kind` at line 1 column 175"},
      {R"({"product":"p"})", "missing field `kind` at line 1 column 15"},
      {R"(["p","k","7","t",1,1,0,"s",1,"u"])",
       "invalid length 10, expected struct BloomManifestSigned with 11 elements at line 1 column 33"},
      {array + R"(,"g",1])", "trailing characters at line 1 column 66"},
      {"{" + fields + "} {}", "trailing characters at line 1 column 171"},
      {"true", "invalid type: boolean `true`, expected struct BloomManifestSigned at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_json<BloomManifestSigned>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(BloomManifest, CheckRefusesUnsafeOrEmptyFilters) {
  struct Case {
    BloomManifestSigned m;
    std::string error;  // empty: accepted
  };
  // `version` becomes part of a file name. It is refused when empty, "..", containing a slash or
  // containing a control character. Dots and dashes are accepted.
  const std::vector<Case> cases = {
      {sample_manifest(), ""},
      {sample_manifest(1, 1, "2025.05.01-rc1"), ""},
      {sample_manifest(0, 3), "bloom manifest refused: m_bits=0"},
      {sample_manifest(1000, 0), "bloom manifest refused: k_hashes=0"},
      {sample_manifest(1000, 3, "../7"), "bloom manifest field `version` is not a plain file name: \"../7\""},
      {sample_manifest(1000, 3, "a/b"), "bloom manifest field `version` is not a plain file name: \"a/b\""},
      {sample_manifest(1000, 3, ""), "bloom manifest field `version` is not a plain file name: \"\""},
      {sample_manifest(1000, 3, ".."), "bloom manifest field `version` is not a plain file name: \"..\""},
      {sample_manifest(1000, 3, "7\r"), "bloom manifest field `version` is not a plain file name: \"7\\r\""},
  };
  for (const auto& c : cases) {
    auto r = check_bloom_manifest(c.m);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.m.version;
    } else {
      ASSERT_FALSE(r) << c.m.version;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Loading from an `intel` folder written by the test.
class BloomDir : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& content) {
    // Binary and truncating, so the file holds exactly `content`.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << content;
  }
  void put_manifest(const BloomManifestSigned& m) { put(kBloomManifestFileName, render_bloom_manifest(m)); }
  // The load's error as its chain of texts.
  std::vector<std::string> load_error() {
    auto r = LocalBloom::load_from_dir(dir_);
    // Mapping success to a marker lets results and errors be compared as one vector type.
    if (r) return {r->has_value() ? "<filter>" : "<nothing>"};
    return r.error().chain();
  }
  std::string quoted(const std::string& name) { return "\"" + (dir_ / name).string() + "\""; }

  test::TempDir tmp_{"qm-bloom-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(BloomDir, LoadsAndJudges) {
  const std::string known = sha256_hex("abc");
  const std::string unknown = sha256_hex("abd");
  put_manifest(sample_manifest(1000, 3));
  put("malhashes-7.bf", bitset_with(1000, reference_probes(known, 1000, 3)));
  // Only the bit set named by the manifest's version is read.
  put("malhashes-6.bf", std::string(125, '\xff'));  // an earlier version beside it is not read
  auto r = LocalBloom::load_from_dir(dir_);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(r->has_value());
  const LocalBloom& f = **r;
  EXPECT_EQ(f.m_bits(), 1000u);
  EXPECT_EQ(f.k_hashes(), 3u);
  EXPECT_EQ(f.bits().size(), 125u);
  EXPECT_TRUE(f.contains_sha256_hex(known));
  EXPECT_TRUE(f.contains_sha256_hex(upper(known)));
  EXPECT_FALSE(f.contains_sha256_hex(unknown));
  EXPECT_EQ(bloom_fallback_hits({unknown, known}, f).size(), 1u);

  // Into the holder the agent shares.
  BloomHolder holder = make_bloom_holder();
  // The holder starts empty and is read through a callback on its optional.
  EXPECT_FALSE(holder->read([](const auto& b) { return b.has_value(); }));
  holder->set(std::move(*r));
  EXPECT_TRUE(holder->read([&](const auto& b) { return b->contains_sha256_hex(known); }));
}

TEST_F(BloomDir, AbsentFilesGiveNothing) {
  // A missing manifest or a missing bit set gives nothing, not an error.
  EXPECT_EQ(load_error(), std::vector<std::string>{"<nothing>"});  // empty folder
  put("malhashes-7.bf", std::string(125, '\0'));
  EXPECT_EQ(load_error(), std::vector<std::string>{"<nothing>"});  // bit set without manifest
  fs::remove(dir_ / "malhashes-7.bf");
  put_manifest(sample_manifest());
  EXPECT_EQ(load_error(), std::vector<std::string>{"<nothing>"});  // manifest without its bit set
  // A folder that does not exist also gives nothing.
  auto missing = LocalBloom::load_from_dir(dir_ / "no" / "such");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// What loads and what is refused, with the texts of the refusal.
TEST_F(BloomDir, Refusals) {
  const BloomManifestSigned m = sample_manifest();
  struct Case {
    std::string name;
    std::string manifest;  // the manifest file's content
    std::string bits_name;
    std::string bits;
    std::vector<std::string> want;  // the error chain, "<filter>" or "<nothing>"
  };
  auto manifest_with = [&](std::uint64_t m_bits, std::uint32_t k) {
    return render_bloom_manifest(sample_manifest(m_bits, k));
  };
  // Wrong hash, size and signature: the load checks none of them, only the shape against the bit
  // set's length.
  std::string wrong_sha = render_bloom_manifest(
      BloomManifestSigned{m.product, m.kind, m.version, m.published_at, 1000, 3, 0, "ffff", 1, m.url, "bad"});
  const std::vector<Case> cases = {
      {"ok", manifest_with(1000, 3), "malhashes-7.bf", std::string(125, '\0'), {"<filter>"}},
      {"8 bits need 1 byte", manifest_with(8, 1), "malhashes-7.bf", std::string(1, '\0'), {"<filter>"}},
      {"9 bits need 2 bytes", manifest_with(9, 1), "malhashes-7.bf", std::string(2, '\0'), {"<filter>"}},
      {"signature, sha256 and size unchecked", wrong_sha, "malhashes-7.bf", std::string(125, '\0'), {"<filter>"}},
      {"extra key",
       "{\"x\":1," + manifest_with(1000, 3).substr(1),
       "malhashes-7.bf",
       std::string(125, '\0'),
       {"<filter>"}},
      {"one byte short",
       manifest_with(1000, 3),
       "malhashes-7.bf",
       std::string(124, '\0'),
       {"bloom bitset size mismatch: got 124 bytes, want 125 (m_bits=1000)"}},
      {"one byte long",
       manifest_with(1000, 3),
       "malhashes-7.bf",
       std::string(126, '\0'),
       {"bloom bitset size mismatch: got 126 bytes, want 125 (m_bits=1000)"}},
      {"9 bits in 1 byte",
       manifest_with(9, 1),
       "malhashes-7.bf",
       std::string(1, '\0'),
       {"bloom bitset size mismatch: got 1 bytes, want 2 (m_bits=9)"}},
      {"m_bits 0", manifest_with(0, 3), "malhashes-7.bf", "", {"bloom manifest refused: m_bits=0"}},
      {"k_hashes 0",
       manifest_with(1000, 0),
       "malhashes-7.bf",
       std::string(125, '\0'),
       {"bloom manifest refused: k_hashes=0"}},
      {"missing key",
       R"({"product":"p"})",
       "",
       "",
       {"parse malhashes.manifest.json", "missing field `kind` at line 1 column 15"}},
      {"k_hashes too large",
       R"(["p","k","7","t",8,4294967296,0,"s",1,"u","g"])",
       "",
       "",
       {"parse malhashes.manifest.json", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"}},
      {"k_hashes negative",
       R"(["p","k","7","t",8,-1,0,"s",1,"u","g"])",
       "",
       "",
       {"parse malhashes.manifest.json", "invalid value: integer `-1`, expected u32 at line 1 column 21"}},
      {"not JSON", "", "", "", {"parse malhashes.manifest.json", "EOF while parsing a value at line 1 column 0"}},
      {"not UTF-8",
       "{\"product\":\"\xff\"}",
       "",
       "",
       {"read " + quoted(kBloomManifestFileName), "stream did not contain valid UTF-8"}},
      {"version escapes the folder",
       R"(["p","k","../7","t",8,1,0,"s",1,"u","g"])",
       "",
       "",
       {"bloom manifest field `version` is not a plain file name: \"../7\""}},
  };
  for (const auto& c : cases) {
    // The folder is emptied so no file from an earlier case remains.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    put(kBloomManifestFileName, c.manifest);
    // Cases with no bit set name fail on the manifest before a bit set would be read.
    if (!c.bits_name.empty()) put(c.bits_name, c.bits);
    EXPECT_EQ(load_error(), c.want) << c.name;
  }
}

TEST_F(BloomDir, UnreadableFiles) {
  // A directory in the manifest's place fails the read with the operating system's error.
  fs::create_directory(dir_ / kBloomManifestFileName);
  EXPECT_EQ(load_error(),
            (std::vector<std::string>{"read " + quoted(kBloomManifestFileName), "Is a directory (os error 21)"}));
  fs::remove(dir_ / kBloomManifestFileName);
  put_manifest(sample_manifest());
  fs::create_directory(dir_ / "malhashes-7.bf");
  EXPECT_EQ(load_error(),
            (std::vector<std::string>{"read " + quoted("malhashes-7.bf"), "Is a directory (os error 21)"}));
  // Neither a FIFO nor a device is waited on or read.
  fs::remove(dir_ / "malhashes-7.bf");
  // A FIFO would block on open, so it is refused as not a regular file.
  ASSERT_EQ(::mkfifo((dir_ / "malhashes-7.bf").c_str(), 0600), 0);
  EXPECT_EQ(load_error(), (std::vector<std::string>{"read " + quoted("malhashes-7.bf"), "not a regular file"}));
  fs::remove(dir_ / "malhashes-7.bf");
  // A symlink to an endless device is refused the same way, for the bit set and for the manifest.
  fs::create_symlink("/dev/zero", dir_ / "malhashes-7.bf");
  EXPECT_EQ(load_error(), (std::vector<std::string>{"read " + quoted("malhashes-7.bf"), "not a regular file"}));
  fs::remove(dir_ / kBloomManifestFileName);
  fs::create_symlink("/dev/zero", dir_ / kBloomManifestFileName);
  EXPECT_EQ(load_error(), (std::vector<std::string>{"read " + quoted(kBloomManifestFileName), "not a regular file"}));
}

}  // namespace
