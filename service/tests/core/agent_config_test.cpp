#include "core/agent_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "qm/sys/files.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {

// Readable failure output; the key is masked as everywhere else.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{api_base_url=" << c.api_base_url << " interval_seconds=" << c.interval_seconds
      << " device_id=" << c.device_id << " agent_key=" << (c.agent_key.empty() ? "" : "***")
      << " qm_update_interval_secs=" << c.qm_update_interval_secs
      << " quick_scan_interval_seconds=" << c.quick_scan_interval_seconds
      << " quick_scan_max_files_per_cycle=" << c.quick_scan_max_files_per_cycle << "}";
}

namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;
using test::put_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::UmaskScope;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = root_ / "config.toml"; }
  std::vector<std::string> names_in(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir tmp_{"qm-config-"};
  fs::path root_ = tmp_.path();
  fs::path path_;
};

// "a.a.a..." of `parts` parts.
std::string dotted_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

Config sample() {
  Config c;
  c.api_base_url = "https://backend.test:8443/base/";
  c.interval_seconds = 120;
  c.device_id = "6f1c1a52-6f0e-4e43-9a3b-0d4f1c9b2a11";
  c.agent_key = "k-secret";
  c.qm_update_interval_secs = 3600;
  c.quick_scan_interval_seconds = 0;
  c.quick_scan_max_files_per_cycle = 9223372036854775807ull;
  return c;
}

TEST_F(ConfigTest, FirstLoadCreatesDirectoryAndDefaultFile) {
  UmaskScope um(022);
  const fs::path path = root_ / "var" / "lib" / "quillmarch" / "config.toml";
  auto c = load_or_create_config(path);
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(*c, default_config());
  EXPECT_EQ(c->api_base_url, default_api_base_url());
  EXPECT_THAT(std::string(default_api_base_url()), ::testing::StartsWith("https://"));
  EXPECT_EQ(file_text(path), fmt::format("api_base_url = \"{}\"\n"
                                         "interval_seconds = 300\n"
                                         "device_id = \"\"\n"
                                         "agent_key = \"\"\n"
                                         "qm_update_interval_secs = 60\n"
                                         "quick_scan_interval_seconds = 60\n"
                                         "quick_scan_max_files_per_cycle = 400\n",
                                         default_api_base_url()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THAT(names_in(path.parent_path()), ElementsAre("config.toml"));
  // The second start reads what the first wrote.
  EXPECT_EQ(load_or_create_config(path).value(), default_config());
}

TEST(ConfigToml, ReadingRules) {
  Config only_device;
  only_device.device_id = "dev-1";
  Config zero_interval;
  zero_interval.interval_seconds = 0;
  Config spaced;
  spaced.device_id = "  dev  ";
  spaced.api_base_url = "lit'eral";
  struct Case {
    std::string text;
    Config want;
  };
  const Case cases[] = {
      {"", Config{}},
      {"device_id = \"dev-1\"\n", only_device},
      {"interval_seconds = 0\n", zero_interval},
      {"device_id = \"  dev  \"\napi_base_url = \"lit'eral\"\n", spaced},
      {"other = 5\nnested = { interval_seconds = 1 }\n[t]\ninterval_seconds = 7\n[[arr]]\nagent_key = 1\n", Config{}},
      {"api_base_url = \"https://backend.test:8443/base/\"\ninterval_seconds = 120\n"
       "device_id = '6f1c1a52-6f0e-4e43-9a3b-0d4f1c9b2a11'\nagent_key = \"k-secret\"\n"
       "qm_update_interval_secs = 3600\nquick_scan_interval_seconds = 0\n"
       "quick_scan_max_files_per_cycle = 9223372036854775807\n",
       sample()},
      {"Interval_Seconds = 5\n", Config{}},
      // Deep, but within the nesting limit; dots and brackets in values and strings are not nesting.
      {dotted_key(kMaxConfigNesting) + " = 1\ndevice_id = \"dev-1\"\n", only_device},
      {"[" + dotted_key(kMaxConfigNesting - 1) + "]\nx = 1\n", Config{}},
      {"x = [" + repeated("1.5, ", 1000) + "]\ny = \"a.b.c[[[{{{\" # [[[\nz = '''\n" + repeated("[", 200) +
           "\n'''\ndevice_id = \"dev-1\"\n",
       only_device},
  };
  for (const auto& c : cases) {
    auto got = parse_config_toml(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().debug();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ConfigToml, WrongValuesFailTheWholeLoad) {
  struct Case {
    std::string text;
    std::string message;  // a part of the reader's message
  };
  const Case cases[] = {
      {"interval_seconds = -1",
       "invalid value: integer `-1`, expected u64 for key `interval_seconds` at line 1 column 20"},
      {"device_id = \"x\"\ninterval_seconds = 1.5",
       "floating point `1.5`, expected u64 for key `interval_seconds` at line 2"},
      {"interval_seconds = \"300\"", "invalid type: string \"300\", expected u64"},
      {"quick_scan_max_files_per_cycle = true", "invalid type: boolean `true`, expected u64"},
      {"qm_update_interval_secs = 1979-05-27", "expected u64"},
      {"interval_seconds = [1]", "invalid type: sequence, expected u64"},
      {"[interval_seconds]\nx = 1", "invalid type: map, expected u64"},
      {"api_base_url = 5", "invalid type: integer `5`, expected a string for key `api_base_url`"},
      {"agent_key = false", "expected a string for key `agent_key`"},
      {"device_id = [\"a\"]", "expected a string for key `device_id`"},
      {"device_id = \"a\"\ndevice_id = \"b\"", "at line 2"},
      {"interval_seconds = 18446744073709551615", "at line 1"},
      {"= broken", "at line 1 column"},
      {"device_id = \"unterminated", "at line 1"},
      // Refused before the parser sees it (it would exhaust the stack on the dotted key of 100,000 parts).
      {dotted_key(kMaxConfigNesting + 1) + " = 1", "keys nested more than 128 levels deep at line 1 column 1"},
      {dotted_key(100'000) + " = 1", "keys nested more than 128 levels deep at line 1 column 1"},
      {"device_id = \"x\"\n[" + dotted_key(kMaxConfigNesting + 1) + "]",
       "keys nested more than 128 levels deep at line 2 column 2"},
      {"x = " + repeated("[", 130) + repeated("]", 130), "keys nested more than 128 levels deep at line 1 column 132"},
      {"x = " + repeated("{ a = ", 130) + "1" + repeated("}", 130), "keys nested more than 128 levels deep"},
      {"[t]\n" + dotted_key(kMaxConfigNesting) + " = 1", "keys nested more than 128 levels deep at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto got = parse_config_toml(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST_F(ConfigTest, LoadErrorTexts) {
  fs::create_directory(root_ / "dir.toml");
  put_file(root_ / "latin1.toml", "device_id = \"caf\xe9\"\n");
  put_file(root_ / "bad.toml", "interval_seconds = -5\n");
  put_file(root_ / "file", "x");
  ASSERT_EQ(::mkfifo((root_ / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero.toml");
  put_file(root_ / "big.toml", "# " + std::string(kMaxStateFileBytes - 2, 'x') + "\n");
  put_file(root_ / "deep.toml", dotted_key(100'000) + " = 1\n");
  const std::string is_dir = os_error_text(EISDIR);
  struct Case {
    fs::path path;
    std::vector<std::string> chain_head;  // the outer texts, then the cause's beginning
  };
  const Case cases[] = {
      {root_ / "dir.toml", {"read config " + (root_ / "dir.toml").string(), is_dir}},
      {root_ / "latin1.toml",
       {"read config " + (root_ / "latin1.toml").string(), "stream did not contain valid UTF-8"}},
      // Neither a FIFO nor a device is waited on or read; the size is bounded.
      {root_ / "fifo.toml", {"read config " + (root_ / "fifo.toml").string(), "not a regular file"}},
      {root_ / "zero.toml", {"read config " + (root_ / "zero.toml").string(), "not a regular file"}},
      {root_ / "big.toml", {"read config " + (root_ / "big.toml").string(), "file larger than 1048576 bytes"}},
      {root_ / "deep.toml",
       {"parse toml " + (root_ / "deep.toml").string(), "keys nested more than 128 levels deep at line 1 column 1"}},
      {root_ / "bad.toml",
       {"parse toml " + (root_ / "bad.toml").string(),
        "invalid value: integer `-5`, expected u64 for key `interval_seconds` at line 1 column 20"}},
      {"", {"config path has no parent"}},
      {root_ / "file" / "config.toml", {"create config dir", os_error_text(EEXIST)}},
      {root_ / "file" / "sub" / "config.toml", {"create config dir", os_error_text(ENOTDIR)}},
  };
  for (const auto& c : cases) {
    auto got = load_or_create_config(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().chain(), c.chain_head) << c.path << "\n" << got.error().debug();
  }
}

TEST_F(ConfigTest, SaveWritesMode0600AndRoundTrips) {
  UmaskScope um(0);
  put_file(path_, "stale");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Config c = sample();
  c.device_id = "quote\" back\\ nl\n tab\t ctrl\x01 del\x7f \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80";
  c.agent_key = " trailing space ";
  ASSERT_TRUE(save_config(path_, c));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(load_or_create_config(path_).value(), c);
  const std::string once = file_text(path_);
  ASSERT_TRUE(save_config(path_, c));
  EXPECT_EQ(file_text(path_), once);
  EXPECT_THAT(names_in(root_), ElementsAre("config.toml"));
  EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), 7);
}

TEST_F(ConfigTest, SaveFailures) {
  ASSERT_TRUE(save_config(path_, sample()));
  const std::string before = file_text(path_);

  Config too_big = sample();
  too_big.quick_scan_max_files_per_cycle = 9223372036854775808ull;
  auto r = save_config(path_, too_big);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("out-of-range"));
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(file_text(path_), before);

  Config bad_text = sample();
  bad_text.agent_key = "secret\xff";
  auto u = save_config(path_, bad_text);
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().message(), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(file_text(path_), before);

  // No directory: the bare operating-system error, nothing created.
  auto m = save_config(root_ / "missing" / "config.toml", sample());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), std::vector<std::string>{os_error_text(ENOENT)});
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

using Env = std::map<std::string, std::string>;

Config with_env(const Env& env, Config base = sample()) {
  return apply_env_overrides(std::move(base), [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EnvOverrides, NumbersNeedPlainNonZeroDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"120", 120},
      {"+120", 120},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {" 120", std::nullopt},
      {"120 ", std::nullopt},
      {"-120", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"000", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  const std::pair<const char*, std::uint64_t Config::*> vars[] = {
      {"QM_INTERVAL_SECONDS", &Config::interval_seconds},
      {"QM_UPDATE_INTERVAL_SECS", &Config::qm_update_interval_secs},
      {"QM_QUICK_SCAN_INTERVAL_SECONDS", &Config::quick_scan_interval_seconds},
      {"QM_QUICK_SCAN_MAX_FILES_PER_CYCLE", &Config::quick_scan_max_files_per_cycle},
  };
  for (const auto& [var, field] : vars) {
    for (const auto& [value, want] : cases) {
      Config base = sample();
      Config got = with_env({{var, value}}, base);
      Config expected = base;
      if (want) expected.*field = *want;
      EXPECT_EQ(got, expected) << var << "=" << value;
    }
  }
}

TEST(EnvOverrides, TextsNeedUnicodeAndNonBlank) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"value", "value"},
      {"value ", "value "},
      {"  padded\t", "  padded\t"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\r\v\f", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80", std::nullopt},  // no-break space, ideographic space
      {"bad\xff", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  const std::pair<const char*, std::string Config::*> vars[] = {
      {"QM_API_BASE_URL", &Config::api_base_url},
      {"QM_DEVICE_ID", &Config::device_id},
      {"QM_AGENT_KEY", &Config::agent_key},
  };
  for (const auto& [var, field] : vars) {
    for (const auto& [value, want] : cases) {
      Config base = sample();
      Config got = with_env({{var, value}}, base);
      Config expected = base;
      if (want) expected.*field = *want;
      EXPECT_EQ(got, expected) << var << "=" << value;
    }
  }
}

TEST(EnvOverrides, AllSevenTogetherAndNothingWhenUnset) {
  EXPECT_EQ(with_env({}), sample());
  const Env env = {
      {"QM_API_BASE_URL", "http://127.0.0.1:9"},
      {"QM_INTERVAL_SECONDS", "5"},
      {"QM_UPDATE_INTERVAL_SECS", "6"},
      {"QM_QUICK_SCAN_INTERVAL_SECONDS", "7"},
      {"QM_QUICK_SCAN_MAX_FILES_PER_CYCLE", "8"},
      {"QM_DEVICE_ID", "dev"},
      {"QM_AGENT_KEY", "key"},
  };
  Config want{"http://127.0.0.1:9", 5, "dev", "key", 6, 7, 8};
  EXPECT_EQ(with_env(env), want);
}

TEST_F(ConfigTest, ProcessEnvironmentOverrideIsSavedByTheAgent) {
  put_file(path_, "device_id = \"\"\n");
  const Config c = [&] {
    const test::EnvGuard env("QM_DEVICE_ID", "from-env");
    return apply_env_overrides(load_or_create_config(path_).value());
  }();
  EXPECT_EQ(c.device_id, "from-env");
  ASSERT_TRUE(save_config(path_, c));
  EXPECT_THAT(file_text(path_), HasSubstr("device_id = \"from-env\"\n"));
}

TEST(ConfigPath, InConfigDir) { EXPECT_EQ(config_toml_path(quillmarch_dirs()), "/var/lib/quillmarch/config.toml"); }

}  // namespace
}  // namespace qm
