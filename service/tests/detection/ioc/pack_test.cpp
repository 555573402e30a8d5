/*
 * Tests the IOC pack's text forms, its compiled-pattern budget and its on-disk cache.
 * read_ioc_pack accepts an object form and an array form and refuses malformed text with messages
 * naming the field or type, while write_ioc_pack emits the compact object form in fixed key order,
 * so each accepted form writes back as kPackText. write_ioc_pack_pieces yields the same text in
 * bounded pieces and stops at the first sink error. compile_ioc_patterns is charged against a
 * compiled-size budget over every pattern list, and the cache's save and load are checked against
 * damaged, missing and odd files under the fixture's state folder.
 */
#include "detection/ioc/pack.hpp"
#include "detection/ioc/patterns.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Rule keys appear in the order the writer emits them.
const std::string kRules =
    R"({"suspiciousExecDirs":["/tmp"],"suspiciousFileNames":["payload"],"suspiciousPathContains":[".x"],)"
    R"("suspiciousCronRegex":["curl.*sh"],"suspiciousSystemdUnitRegex":["evil"]})";
// The exact text write_ioc_pack gives for sample(); the negative score is written as it is.
const std::string kPackText =
    R"({"version":"v1","processIndicators":[{"kind":"name","name":"nc","severity":"high","score":-5}],"rules":)" +
    kRules + "}";

// The same pack as kPackText; the five rule lists follow the same order as the keys.
IocPack sample() {
  IocPack p;
  p.version = "v1";
  p.process_indicators = {{"name", "nc", "high", -5}};
  p.rules = {{"/tmp"}, {"payload"}, {".x"}, {"curl.*sh"}, {"evil"}};
  return p;
}

// Wraps a rules value in an otherwise valid pack with no indicators, so a case varies only the
// rules.
std::string with_rules(const std::string& rules) {
  return R"({"version":"v","processIndicators":[],"rules":)" + rules + "}";
}

// Wraps one indicator in a pack whose other parts are valid, so a case varies only that record.
std::string with_indicator(const std::string& indicator) {
  return R"({"version":"v","processIndicators":[)" + indicator + R"(],"rules":)" + kRules + "}";
}

TEST(IocPackReader, ReadsAndWritesTheCompactForm) {
  auto pack = read_ioc_pack(kPackText);
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(*pack, sample());
  // Writing the read pack reproduces kPackText byte for byte.
  EXPECT_EQ(write_ioc_pack(*pack), kPackText);
}

TEST(IocPackReader, AcceptedForms) {
  // Each form reads as sample() and writes back as kPackText: trailing whitespace is allowed, keys
  // may come in any order, unknown keys at any depth are skipped and dropped, and a record may be
  // an array of its fields in key order.
  const std::vector<std::string> accepted = {
      kPackText + " \t\r\n",
      // Keys in another order, unknown keys at every level (skipped, not written back).
      R"({"extra":{"a":[1,2]},"rules":{"x":1,"suspiciousSystemdUnitRegex":["evil"],"suspiciousCronRegex":["curl.*sh"],)"
      R"("suspiciousPathContains":[".x"],"suspiciousFileNames":["payload"],"suspiciousExecDirs":["/tmp"]},)"
      R"("processIndicators":[{"score":-5,"severity":"high","name":"nc","kind":"name","more":null}],"version":"v1"})",
      // The array form of each record.
      R"(["v1",[["name","nc","high",-5]],[["/tmp"],["payload"],[".x"],["curl.*sh"],["evil"]]])",
  };
  for (const auto& text : accepted) {
    auto pack = read_ioc_pack(text);
    ASSERT_TRUE(pack) << text << ": " << pack.error().display();
    EXPECT_EQ(*pack, sample()) << text;
    EXPECT_EQ(write_ioc_pack(*pack), kPackText);
  }
}

TEST(IocPackReader, ScoreLimits) {
  // Both ends of the 32-bit range are accepted and read back exactly.
  for (const char* score : {"-2147483648", "2147483647"}) {
    auto pack =
        read_ioc_pack(with_indicator(std::string(R"({"kind":"k","name":"n","severity":"s","score":)") + score + "}"));
    ASSERT_TRUE(pack) << score;
    EXPECT_EQ(std::to_string(pack->process_indicators[0].score), score);
  }
}

TEST(IocPackReader, RefusedFormsAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Leaves the score open so each case can end the record with a different value.
  const std::string ind = R"({"kind":"k","name":"n","severity":"s","score":)";
  // Out-of-range, fractional and exponent scores are all refused, as are duplicate keys at every
  // level; the two empty messages match any error text, so those cases check only that extra array
  // elements are refused.
  const std::vector<Case> cases = {
      {R"({"version":"v","processIndicators":[]})", "missing field `rules` at line 1 column 38"},
      {with_rules(
           R"({"suspiciousExecDirs":[],"suspiciousFileNames":[],"suspiciousPathContains":[],"suspiciousCronRegex":[]})"),
       "missing field `suspiciousSystemdUnitRegex`"},
      {with_indicator(R"({"kind":"k","name":"n","severity":"s"})"), "missing field `score`"},
      {R"({"version":"v","processIndicators":[],"rules":null})", "invalid type: null, expected struct IocRules"},
      {with_indicator(ind + "null}"), "invalid type: null, expected i32"},
      {with_indicator(ind + "2147483648}"), "invalid value: integer `2147483648`, expected i32"},
      {with_indicator(ind + "-2147483649}"), "invalid value: integer `-2147483649`, expected i32"},
      {with_indicator(ind + "99999999999999999999999}"), "expected i32"},
      {with_indicator(ind + "7.5}"), "invalid type: floating point `7.5`, expected i32"},
      {with_indicator(ind + "1e3}"), "expected i32"},
      {R"({"version":"v","version":"w","processIndicators":[],"rules":)" + kRules + "}", "duplicate field `version`"},
      {with_indicator(R"({"kind":"k","kind":"k","name":"n","severity":"s","score":1})"), "duplicate field `kind`"},
      {with_rules(R"({"suspiciousExecDirs":[],"suspiciousExecDirs":[]})"), "duplicate field `suspiciousExecDirs`"},
      {R"(["v",[]])", "invalid length 2, expected struct IocPack with 3 elements"},
      {with_indicator(R"(["k","n","s"])"), "invalid length 3, expected struct ProcessIndicator with 4 elements"},
      {with_rules(R"([[],[],[],[]])"), "invalid length 4, expected struct IocRules with 5 elements"},
      {R"(["v",[],[[],[],[],[],[]],1])", ""},
      {with_indicator(R"(["k","n","s",1,2])"), ""},
      {R"("v")", "expected struct IocPack"},
      {kPackText + "x", "trailing characters"},
      {with_rules(
           R"({"suspiciousExecDirs":"/tmp","suspiciousFileNames":[],"suspiciousPathContains":[],"suspiciousCronRegex":[],"suspiciousSystemdUnitRegex":[]})"),
       "invalid type: string \"/tmp\", expected a sequence"},
  };
  for (const Case& c : cases) {
    auto pack = read_ioc_pack(c.text);
    ASSERT_FALSE(pack) << c.text;
    // A case's message only has to appear somewhere in the displayed error.
    EXPECT_NE(pack.error().display().find(c.message), std::string::npos) << c.text << " -> " << pack.error().display();
  }
}

TEST(IocPackReader, InvalidUtf8InABodyIsRefused) {
  std::string body = kPackText;
  // Two bytes that are not valid UTF-8 replace the version text, so the byte reader must refuse
  // the body.
  body.replace(body.find("v1"), 2, "\xff\xfe");
  EXPECT_FALSE(read_ioc_pack_bytes(body));
}

TEST(IocPackReader, WrittenTextEscapesAsTheCompactWriter) {
  IocPack pack = sample();
  // The text mixes a quote, a backslash, a newline, control bytes, a multi-byte sequence and a
  // lone high byte.
  const std::string odd = std::string("q\"b\\c\n\x01\x7f\xc3\xa9 \xff end");
  pack.version = odd;
  pack.process_indicators = {{odd, "n", "s", std::numeric_limits<std::int32_t>::min()}, {"k", odd, "", 7}};
  pack.rules = {{odd, ""}, {}, {odd}, {"a", odd}, {}};
  // The expected text is built as ordered JSON and dumped by json::to_compact, so the pack writer
  // must escape each text exactly as that writer does, in the same key order.
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  expected["version"] = odd;
  nlohmann::ordered_json indicators = nlohmann::ordered_json::array();
  for (const ProcessIndicatorView p : pack.process_indicators) {
    indicators.push_back(
        nlohmann::ordered_json{{"kind", p.kind}, {"name", p.name}, {"severity", p.severity}, {"score", p.score}});
  }
  expected["processIndicators"] = indicators;
  // TextList is copied into std::vector<std::string> so it can become a JSON array.
  const auto texts = [](const TextList& list) { return std::vector<std::string>(list.begin(), list.end()); };
  expected["rules"] =
      nlohmann::ordered_json{{"suspiciousExecDirs", texts(pack.rules.suspicious_exec_dirs)},
                             {"suspiciousFileNames", texts(pack.rules.suspicious_file_names)},
                             {"suspiciousPathContains", texts(pack.rules.suspicious_path_contains)},
                             {"suspiciousCronRegex", texts(pack.rules.suspicious_cron_regex)},
                             {"suspiciousSystemdUnitRegex", texts(pack.rules.suspicious_systemd_unit_regex)}};
  EXPECT_EQ(write_ioc_pack(pack), json::to_compact(expected));
}

TEST(IocPackReader, TenThousandPatternsRoundTrip) {
  IocPack pack = sample();
  // Each pattern adds a quote, a backslash, a newline and a control byte, so 10000 escaped texts
  // must survive a write and a read.
  for (int i = 0; i < 10000; ++i) pack.rules.suspicious_cron_regex.push_back("p" + std::to_string(i) + "\"\\\n\x01");
  auto back = read_ioc_pack(write_ioc_pack(pack));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pack);
}

// A pack whose text takes many pieces, with texts that need escaping and every list filled.
IocPack large_pack() {
  // 20000 entries in four lists, with scores from -10000 to 9999 and texts that need escaping,
  // give a text far larger than one piece.
  IocPack pack = sample();
  const std::string odd = std::string("q\"b\\c\n\x01\xc3\xa9");
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    pack.process_indicators.push_back({"kind" + n, odd + n, i % 2 ? "" : "high", i - 10000});
    pack.rules.suspicious_exec_dirs.push_back("/d" + n);
    pack.rules.suspicious_file_names.push_back(i % 3 ? odd : "");
    pack.rules.suspicious_path_contains.push_back(n);
  }
  return pack;
}

TEST(IocPackWriter, PiecesMakeTheWholeTextAndASinkErrorEndsTheWriting) {
  const IocPack pack = large_pack();
  const std::string whole = write_ioc_pack(pack);
  // More than 640 KiB of text, so the pieces test below can demand more than ten pieces.
  ASSERT_GT(whole.size(), 10U * 64 * 1024);
  std::string joined;
  std::vector<std::size_t> sizes;
  // The sink appends each piece and returns an empty Status, which lets writing continue.
  ASSERT_TRUE(write_ioc_pack_pieces(pack, [&](std::string_view piece) {
    joined += piece;
    sizes.push_back(piece.size());
    return Status{};
  }));
  EXPECT_EQ(joined, whole);
  ASSERT_GT(sizes.size(), 10U);
  // Every piece but the last stays under 65 KiB; the last may be any size.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_LT(sizes[i], 65U * 1024) << "piece " << i;

  // Failing at the first, fourth and last call: the sink's error comes back unchanged and no
  // further call follows, so calls ends at the failing index plus one.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{3}, sizes.size() - 1}) {
    std::size_t calls = 0;
    const Status written = write_ioc_pack_pieces(pack, [&](std::string_view) -> Status {
      if (calls++ == failing) return fail("disk full");
      return {};
    });
    ASSERT_FALSE(written) << failing;
    EXPECT_EQ(written.error().message(), "disk full");
    EXPECT_EQ(calls, failing + 1);
  }
}

// The budget goes by the rules table: every pattern list of it is charged, a pattern RE2 refuses at its memory limit
// the whole per-pattern limit (refusing it costs as much time as compiling one that large).
TEST(IocPackPatterns, PatternsOverTheCompileBudgetRefuseThePack) {
  // 67108864 bytes is the 64 MiB budget named in the comments below.
  const std::string refused = "IOC pack refused: its patterns need more than 67108864 bytes compiled";
  struct Case {
    const char* name;
    std::size_t cron, unit;  // short patterns in each list
    bool accepted;
  };
  // Short patterns cost little each but add up: 60,000 in either list exceed the budget, as do
  // 30,000 in each, while 500 in each fit.
  const std::vector<Case> cases = {
      {"many short cron patterns", 60'000, 0, false},
      {"many short unit patterns", 0, 60'000, false},
      {"the two lists add up", 30'000, 30'000, false},
      {"a usual pack", 500, 500, true},
  };
  const std::string too_big = "\\pL{1000}";  // refused by RE2 at its memory limit
  for (const Case& c : cases) {
    IocPack pack = sample();
    for (std::size_t i = 0; i < c.cron; ++i) pack.rules.suspicious_cron_regex.push_back("c" + std::to_string(i));
    for (std::size_t i = 0; i < c.unit; ++i)
      pack.rules.suspicious_systemd_unit_regex.push_back("u" + std::to_string(i));
    // Reading does not compile: the pack reads back as it was written.
    const std::string text = write_ioc_pack(pack);
    // The pack reads back equal even when it will fail to compile, since reading does not compile.
    EXPECT_EQ(read_ioc_pack(text).value(), pack) << c.name;
    Result<IocPatterns> compiled = compile_ioc_patterns(pack.rules);
    if (c.accepted) {
      EXPECT_TRUE(compiled) << c.name;
    } else {
      ASSERT_FALSE(compiled) << c.name;
      EXPECT_EQ(compiled.error().message(), refused) << c.name;
    }
  }
  struct Refused {
    std::size_t cron, unit;
    bool accepted;
  };
  // 8 MiB each: eight fit the 64 MiB, a ninth does not, whichever pattern lists they are in.
  for (const Refused& r : std::vector<Refused>{{8, 0, true}, {9, 0, false}, {4, 5, false}, {0, 1000, false}}) {
    IocRules rules;
    for (std::size_t i = 0; i < r.cron; ++i) rules.suspicious_cron_regex.push_back(too_big);
    for (std::size_t i = 0; i < r.unit; ++i) rules.suspicious_systemd_unit_regex.push_back(too_big);
    Result<IocPatterns> compiled = compile_ioc_patterns(rules);
    EXPECT_EQ(static_cast<bool>(compiled), r.accepted) << r.cron << "+" << r.unit;
    if (compiled) {
      // An accepted set leaves out the patterns RE2 refused, so nothing is compiled for the cron
      // list.
      EXPECT_TRUE(compiled->of(&IocRules::suspicious_cron_regex).empty());
    }
  }
  // Every pattern list of the table is compiled (and so charged); the other lists are not patterns.
  IocRules rules;
  // Puts x into each list through the table's member pointers; only rows whose texts are Patterns
  // must then match x.
  for (const IocRuleList& row : kIocRuleLists) (rules.*row.member).push_back("x");
  Result<IocPatterns> compiled = compile_ioc_patterns(rules);
  ASSERT_TRUE(compiled);
  for (const IocRuleList& row : kIocRuleLists) {
    EXPECT_EQ(compiled->of(row.member).first_match("x") != nullptr, row.texts == RuleTexts::Patterns) << row.key;
  }
}

// Each test gets a fresh temporary root; dir is the ioc folder under its state folder, where both
// cache files live.
class IocPackCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  QuillMarchDirs dirs = quillmarch_dirs_under(tmp.path());
  fs::path dir = dirs.state_dir / "ioc";
  void put(const char* name, const std::string& text) {
    fs::create_directories(dir);
    test::put_file(dir / name, text);
  }
};

TEST_F(IocPackCacheTest, SaveThenLoad) {
  // The tag is stored exactly as given, quotes included.
  save_ioc_pack_cache(dirs, sample(), std::string("\"abc\""));
  EXPECT_EQ(test::file_text(dir / "ioc_pack.json"), kPackText);
  EXPECT_EQ(test::file_text(dir / "ioc_pack.etag"), "\"abc\"");
  auto cache = load_ioc_pack_cache(dirs);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->pack, sample());
  EXPECT_EQ(cache->etag, "\"abc\"");
  // Saving without a tag keeps the earlier tag file.
  IocPack other = sample();
  other.version = "v2";
  // Passing nullopt leaves the earlier etag file in place, as the load below shows.
  save_ioc_pack_cache(dirs, other, std::nullopt);
  cache = load_ioc_pack_cache(dirs);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->pack.version, "v2");
  EXPECT_EQ(cache->etag, "\"abc\"");
}

TEST_F(IocPackCacheTest, LargePackIsWrittenInPlaceAsItsWholeText) {
  // A longer file before: the save truncates it.
  put("ioc_pack.json", std::string(4 << 20, ' '));
  const IocPack pack = large_pack();
  save_ioc_pack_cache(dirs, pack, std::nullopt);
  EXPECT_EQ(test::file_text(dir / "ioc_pack.json"), write_ioc_pack(pack));
  auto cache = load_ioc_pack_cache(dirs);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->pack, pack);
  // With no tag given and no earlier tag file, none is created.
  EXPECT_FALSE(fs::exists(dir / "ioc_pack.etag"));
}

// A pack read from a body within the download bound is read back from its cache, though its written form is
// longer than that bound: here about 3.4 times the body.
TEST_F(IocPackCacheTest, PackFromTheLargestBodyReadsBackFromItsCache) {
  // Each item takes 13 bytes here but 46 in the written object form
  // {"kind":"","name":"","severity":"","score":0}, which is how the cache file grows past three
  // times the body bound.
  const std::string item = "[\"\",\"\",\"\",0],";
  std::string body = "{\"version\":\"v\",\"processIndicators\":[";
  while (body.size() + item.size() + 64 < kMaxApiBodyBytes) body += item;
  // The 64-byte margin leaves room for the 26-byte tail; the last item's comma becomes the closing
  // bracket.
  body.back() = ']';
  body += ",\"rules\":[[],[],[],[],[]]}";
  Result<IocPack> pack = read_ioc_pack_bytes(body);
  ASSERT_TRUE(pack) << pack.error().message();
  save_ioc_pack_cache(dirs, *pack, std::nullopt);
  // The cache file is larger than 3 * kMaxApiBodyBytes, so loading cannot hold it to the download
  // bound.
  EXPECT_GT(fs::file_size(dir / "ioc_pack.json"), 3 * kMaxApiBodyBytes);
  auto cache = load_ioc_pack_cache(dirs);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->pack.process_indicators.size(), pack->process_indicators.size());
}

TEST_F(IocPackCacheTest, TagFileForms) {
  // A valid pack is in place, so only the tag file varies between cases.
  put("ioc_pack.json", kPackText);
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> tag;
  };
  // Surrounding whitespace is trimmed and whitespace alone gives an empty tag; a NUL or invalid
  // byte inside drops the tag while the pack still loads.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"W/\"x\" \n", "W/\"x\""},
      {" \n\t", ""},
      {"a\r\nb", std::nullopt},  // inside the tag: could not travel as a header
      {std::string("a\0b", 3), std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    // Removed each round, so a case with no file really starts with no tag.
    fs::remove(dir / "ioc_pack.etag");
    if (c.file) put("ioc_pack.etag", *c.file);
    auto cache = load_ioc_pack_cache(dirs);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->etag, c.tag) << c.file.value_or("<none>");
  }
}

TEST_F(IocPackCacheTest, DamagedPackCountsAsNoCache) {
  EXPECT_FALSE(load_ioc_pack_cache(dirs));
  put("ioc_pack.etag", "\"abc\"");
  EXPECT_FALSE(load_ioc_pack_cache(dirs));  // a tag without a pack
  // Half a pack, a leading invalid byte, an empty object and an empty file each make the cache
  // count as absent.
  for (const std::string& text :
       {kPackText.substr(0, kPackText.size() / 2), std::string("\xff") + kPackText, std::string("{}"), std::string()}) {
    put("ioc_pack.json", text);
    EXPECT_FALSE(load_ioc_pack_cache(dirs)) << text;
  }
  // A FIFO in its place is not opened for a blocking read.
  fs::remove(dir / "ioc_pack.json");
  ASSERT_EQ(::mkfifo((dir / "ioc_pack.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_ioc_pack_cache(dirs));
}

TEST_F(IocPackCacheTest, UnwritableFolderIsIgnored) {
  fs::create_directories(dirs.state_dir);
  // A regular file sits where the ioc folder should be, so the save cannot write; the test
  // requires only that the call returns and that loading then finds no cache.
  test::put_file(dir, "a file where the folder should be");
  save_ioc_pack_cache(dirs, sample(), std::string("t"));
  EXPECT_FALSE(load_ioc_pack_cache(dirs));
}

}  // namespace
