/*
 * Tests TextList, a list of texts read back as string_views. The tests cover exact contents
 * including empty texts, NUL and raw bytes, equality that compares texts rather than their joined
 * bytes, copies that stay independent once either changes, exact reservation, shrink_to_fit, and
 * random-access iteration.
 */
#include "qm/base/text_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qm::TextList;

// Builds a list by pushing each text in order, so two calls with the same input give lists that
// must compare equal.
TextList list_of(const std::vector<std::string>& texts) {
  TextList list;
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

std::vector<std::string> many(std::size_t count, std::size_t length) {
  std::vector<std::string> out;
  // Letters cycle a to z, so neighbouring texts differ and a misplaced boundary shows.
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(length, static_cast<char>('a' + i % 26)));
  return out;
}

TEST(TextList, HoldsEveryTextExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"no texts", {}},
      {"one empty text", {""}},
      {"empty texts only", std::vector<std::string>(1000, "")},
      {"empty texts between others", {"", "a", "", "", "bc", ""}},
      {"NUL bytes inside, alone and at the ends",
       {std::string("a\0b", 3), std::string(1, '\0'), std::string("\0\0", 2)}},
      {"escape-worthy bytes kept raw", {"q\"b\\c", "\n\t\x01\x7f", "\xc3\xa9", "\xff\xfe"}},
      {"one long text", {std::string(100'000, 'x')}},
      {"many short texts", many(50'000, 3)},
      {"texts of many lengths",
       [] {
         std::vector<std::string> out;
         for (std::size_t i = 0; i < 300; ++i) out.push_back(std::string(i, 'z'));
         return out;
       }()},
  };
  for (const Case& c : cases) {
    const TextList list = list_of(c.texts);
    ASSERT_EQ(list.size(), c.texts.size()) << c.name;
    EXPECT_EQ(list.empty(), c.texts.empty()) << c.name;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(list[i], c.texts[i]) << c.name << " #" << i;
      bytes += c.texts[i].size();
    }
    // bytes() must equal the sum of the text lengths, with nothing counted for separators.
    EXPECT_EQ(list.bytes(), bytes) << c.name;
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.texts) << c.name;
    EXPECT_EQ(list, list_of(c.texts)) << c.name;
    if (!c.texts.empty()) {
      EXPECT_EQ(list.front(), c.texts.front()) << c.name;
      EXPECT_EQ(list.back(), c.texts.back()) << c.name;
    }
  }
}

TEST(TextList, EqualityComparesTheTextsNotTheirBytes) {
  struct Case {
    TextList a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {""}, false},  // no text against one empty text
      {{""}, {"", ""}, false},
      {{"ab", "c"}, {"a", "bc"}, false},  // the same bytes split otherwise
      {{"ab", ""}, {"", "ab"}, false},
      {{"a", "b"}, {"a", "b"}, true},
      {{std::string_view("a\0", 2)}, {"a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(TextList, CopiesAreIndependentOnceChanged) {
  TextList original = {"one", "two"};
  TextList copy = original;
  EXPECT_EQ(copy, original);
  // Changing either list after the copy must leave the other as it was.
  copy.push_back("three");
  EXPECT_EQ(original, (TextList{"one", "two"}));
  EXPECT_EQ(copy, (TextList{"one", "two", "three"}));
  original.push_back("four");
  EXPECT_EQ(copy, (TextList{"one", "two", "three"}));
  EXPECT_EQ(original, (TextList{"one", "two", "four"}));

  TextList cleared = copy;
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(copy.size(), 3U);
  // A copy's views stay valid while the copy lives, whatever happens to the list it came from.
  TextList source = {"kept"};
  const TextList held = source;
  const std::string_view view = held[0];
  source.push_back(std::string(100'000, 'x'));
  source.clear();
  EXPECT_EQ(view, "kept");
}

TEST(TextList, ReservedRoomIsExactAndSpareRoomCanBeGivenBack) {
  TextList exact;
  // Room for 1000 texts of 3 bytes is exactly 3000 bytes, so filling it leaves nothing spare.
  exact.reserve(1000, 3000);
  for (const std::string& t : many(1000, 3)) exact.push_back(t);
  EXPECT_EQ(exact.spare_bytes(), 0U);

  TextList grown;
  for (const std::string& t : many(1000, 3)) grown.push_back(t);
  // A list grown by pushes may hold spare room; shrink_to_fit must give all of it back and leave
  // the contents equal.
  grown.shrink_to_fit();
  EXPECT_EQ(grown.spare_bytes(), 0U);
  EXPECT_EQ(grown, exact);
}

TEST(TextList, IteratesAtRandom) {
  const TextList list = {"a", "bb", "", "dddd"};
  const auto begin = list.begin();
  // The iterator supports difference, offset, indexing and ordering, so std::find's position comes
  // out as a plain subtraction.
  EXPECT_EQ(list.end() - begin, 4);
  EXPECT_EQ(*(begin + 3), "dddd");
  EXPECT_EQ(begin[1], "bb");
  EXPECT_EQ(*(list.end() - 2), "");
  EXPECT_LT(begin, list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), "bb") - begin, 1);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](std::string_view t) { return t.empty(); }), 1);
  std::size_t seen = 0;
  for (const std::string_view text : list) seen += text.size();
  EXPECT_EQ(seen, list.bytes());
}

}  // namespace
