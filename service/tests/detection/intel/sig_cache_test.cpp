#include "detection/intel/sig_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/scan/findings.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;

namespace {

// A cache on a manual clock whose lookups are counted (a lookup means a miss) and answer `answer`.
class SigCacheTest : public ::testing::Test {
 protected:
  SigCache make(std::uint64_t max_entries, SigCache::Clock::duration ttl = kSigCacheTtl) {
    return SigCache(
        max_entries, ttl, [this] { return now_; },
        [this](const fs::path& p) {
          looked_up_.push_back(p);
          return answer_;
        });
  }

  // A file with the given content and modification time (seconds since the epoch).
  fs::path file(const std::string& name, const std::string& content = "x", long mtime_sec = 1'000'000) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    set_mtime(p, mtime_sec);
    return p;
  }
  static void set_mtime(const fs::path& p, long sec, long nsec = 0) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static std::vector<std::string> held_paths(const SigCache& cache) {
    std::vector<std::string> out;
    for (const auto& [key, stored] : cache.entries()) out.push_back(key.path.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_{"qm-sigcache-"};
  fs::path dir_ = tmp_.path();
  SigCache::Instant now_{};
  std::vector<fs::path> looked_up_;
  SignatureInfo answer_{std::nullopt, SigStatus::Unsigned};
};

const SignatureInfo kUnsigned{std::nullopt, SigStatus::Unsigned};

TEST_F(SigCacheTest, MissingFileIsUnsignedAndNotCached) {
  SigCache cache = make(10);
  answer_ = SignatureInfo{"Corp", SigStatus::Valid};
  auto r = cache.get(dir_ / "missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kUnsigned);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(looked_up_.empty());
}

// An entry answers up to and including an age equal to the ttl; a hit does not renew it; past the ttl the file is
// examined again and stored with the new time.
TEST_F(SigCacheTest, TtlBoundary) {
  SigCache cache = make(10);
  answer_ = SignatureInfo{"Example Corp", SigStatus::Valid};
  const fs::path f = file("a");
  const auto t0 = now_;
  EXPECT_EQ(*cache.get(f), answer_);
  EXPECT_EQ(looked_up_.size(), 1u);

  answer_ = kUnsigned;  // a new examination would answer differently
  struct Step {
    SigCache::Clock::duration at;
    std::size_t lookups_after;
    SignatureInfo want;
  };
  const SignatureInfo valid{"Example Corp", SigStatus::Valid};
  const std::vector<Step> steps = {
      {1s, 1, valid},
      {1800s, 1, valid},  // age equal to the ttl: still a hit
      {1800s + 1ns, 2, kUnsigned},
      {1800s + 1ns + 1800s, 2, kUnsigned},  // measured from the new time stored
      {1800s + 2ns + 1800s, 3, kUnsigned},
  };
  for (const auto& s : steps) {
    now_ = t0 + s.at;
    EXPECT_EQ(*cache.get(f), s.want) << s.at.count();
    EXPECT_EQ(looked_up_.size(), s.lookups_after) << s.at.count();
    EXPECT_EQ(cache.size(), 1u);
  }
}

TEST_F(SigCacheTest, NewVersionOfAFileIsANewKey) {
  SigCache cache = make(10);
  const fs::path f = file("a", "same", 1000);
  EXPECT_TRUE(cache.get(f));
  file("a", "diff", 2000);  // same size, new modification time
  EXPECT_TRUE(cache.get(f));
  EXPECT_EQ(cache.size(), 2u);
  file("a", "longer", 2000);  // new size
  EXPECT_TRUE(cache.get(f));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(looked_up_.size(), 3u);
  for (const auto& [key, stored] : cache.entries()) EXPECT_EQ(key.path, f);
}

TEST_F(SigCacheTest, KeyHoldsSizeAndNanosecondMtime) {
  SigCache cache = make(10);
  const fs::path f = file("a", "12345");
  set_mtime(f, 2, 5);
  const fs::path old = file("old");
  set_mtime(old, -100, 0);  // before 1970
  EXPECT_TRUE(cache.get(f));
  EXPECT_TRUE(cache.get(old));
  for (const auto& [key, stored] : cache.entries()) {
    if (key.path == f) {
      EXPECT_EQ(key.size, 5u);
      EXPECT_TRUE(key.mtime == U128{2'000'000'005});
    } else {
      EXPECT_EQ(key.path, old);
      EXPECT_TRUE(key.mtime == 0);
    }
  }
}

// The oldest entry goes first; a hit does not protect an entry.
TEST_F(SigCacheTest, EvictsOldest) {
  SigCache cache = make(3);
  const auto t0 = now_;
  for (const char* name : {"A", "B", "C", "D", "E"}) file(name);
  auto at = [&](int sec, const char* name) {
    now_ = t0 + std::chrono::seconds(sec);
    EXPECT_TRUE(cache.get(dir_ / name)) << name;
  };
  at(0, "A");
  at(1, "B");
  at(2, "C");
  EXPECT_EQ(held_paths(cache), (std::vector<std::string>{"A", "B", "C"}));
  at(3, "B");  // hit
  EXPECT_EQ(looked_up_.size(), 3u);
  at(4, "D");
  EXPECT_EQ(held_paths(cache), (std::vector<std::string>{"B", "C", "D"}));
  at(5, "E");
  EXPECT_EQ(held_paths(cache), (std::vector<std::string>{"C", "D", "E"}));
  // An expired entry overwritten in place counts as new: C is refreshed, so D is the oldest now.
  at(2 + 1801, "C");
  EXPECT_EQ(cache.size(), 3u);
  at(2 + 1802, "A");
  EXPECT_EQ(held_paths(cache), (std::vector<std::string>{"A", "C", "E"}));
}

TEST_F(SigCacheTest, PathsCompareByComponents) {
  SigCache cache = make(10);
  fs::create_directory(dir_ / "d");
  const fs::path f = file("d/f");
  const std::string base = dir_.string();
  for (const std::string& spelling : {base + "/d/f", base + "//d//f", base + "/d/./f", base + "/./d/f"}) {
    EXPECT_TRUE(cache.get(spelling));
  }
  EXPECT_EQ(looked_up_.size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get(base + "/d/../d/f"));  // ".." is a component of its own
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CacheKey, EqualityAndHash) {
  const CacheKeyHash hash(1, 2);
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"/x/y", "/x/y", true},
      {"/x//y", "/x/y", true},
      {"/x/y/", "/x/y", true},
      {"/x/./y", "/x/y", true},
      {"./x", "./x", true},
      {"./x", "x", false},
      {"/x", "x", false},
      {"/x/../y", "/y", false},
      {"/x/y", "/x/Y", false},
      {"/", "//", true},
      {"/x/y.", "/x/y", false},
      // Names that are not UTF-8 keep their bytes: two such names never share a key.
      {"/x/\xff", "/x/\xfe", false},
  };
  for (const auto& c : cases) {
    const CacheKey ka{c.a, 1, 2};
    const CacheKey kb{c.b, 1, 2};
    EXPECT_EQ(ka == kb, c.equal) << c.a << " vs " << c.b;
    if (c.equal) {
      EXPECT_EQ(hash(ka), hash(kb)) << c.a;
    }
  }
  EXPECT_FALSE((CacheKey{"/x", 1, 2} == CacheKey{"/x", 2, 2}));
  EXPECT_FALSE((CacheKey{"/x", 1, 2} == CacheKey{"/x", 1, 3}));
  // Different keys of the hash give different values (keys are random per map).
  EXPECT_NE(CacheKeyHash(1, 2)(CacheKey{"/x", 1, 2}), CacheKeyHash(3, 4)(CacheKey{"/x", 1, 2}));
}

TEST_F(SigCacheTest, NonUtf8NamesAreSeparateEntries) {
  SigCache cache = make(10);
  file("\xff");
  file("\xfe");
  EXPECT_TRUE(cache.get(dir_ / "\xff"));
  EXPECT_TRUE(cache.get(dir_ / "\xfe"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(looked_up_.size(), 2u);
}

TEST_F(SigCacheTest, FollowsSymbolicLinks) {
  SigCache cache = make(10);
  const fs::path target = file("target", "1234567");
  fs::create_symlink(target, dir_ / "link");
  EXPECT_TRUE(cache.get(dir_ / "link"));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.entries()[0].first.size, 7u);
  EXPECT_EQ(cache.entries()[0].first.path, dir_ / "link");
}

TEST(SigCacheDefaults, AgentCacheAndPlatformLookup) {
  SharedSigCache shared = make_shared_sig_cache();
  EXPECT_EQ(shared->cache.max_entries(), 20'000u);
  EXPECT_EQ(shared->cache.ttl(), std::chrono::seconds(1800));
  EXPECT_EQ(shared->cache.size(), 0u);
  auto r = shared->get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kUnsigned);
  EXPECT_EQ(shared->cache.size(), 1u);
  EXPECT_EQ(lookup_signature("/bin/sh"), kUnsigned);
}

TEST(SigToStrings, StatusTextsAndPublisher) {
  struct Case {
    const char* publisher;  // nullptr: none
    SigStatus status;
    std::string status_text;
  };
  const std::vector<Case> cases = {
      {nullptr, SigStatus::Unsigned, "unsigned"},
      {" Example Corp ", SigStatus::Valid, "valid"},
      {"", SigStatus::Invalid, "invalid"},
  };
  for (const auto& c : cases) {
    SignatureInfo info;
    if (c.publisher != nullptr) info.publisher = c.publisher;
    info.status = c.status;
    auto [status, publisher] = sig_to_strings(info);
    EXPECT_EQ(status, c.status_text);
    EXPECT_EQ(publisher, info.publisher);
  }
}

}  // namespace
