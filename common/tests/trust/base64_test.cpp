/*
 * Tests base64_encode and base64_decode, using the standard alphabet with = padding. Besides fixed
 * vectors and round trips over prefixes of all 256 byte values, the decoder is shown to be strict.
 * The cases fix its error text for bytes outside the alphabet, misplaced or missing padding,
 * impossible lengths, and last symbols whose unused bits are set, with offsets counted in bytes
 * from the start.
 */
#include "qm/trust/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(Base64, EncodesAndDecodesStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every prefix length from 0 to 256 is tried, so each of the three tail lengths is covered many
  // times.
  for (size_t len = 0; len <= all.size(); len += 1) {
    std::string bytes = all.substr(0, len);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << len;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesNonCanonicalOrMalformedText) {
  // 86 leaves a remainder of 2 when divided by 4, so sig86 needs "==". Alone it is short of
  // padding, and with "==" it is well formed apart from the inserted newline, which is reported at
  // offset 44.
  const std::string sig86(86, 'A');
  std::string with_break = sig86 + "==";
  with_break.insert(44, "\n");
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      // bytes outside the alphabet
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"\xc3\xa9"
       "AA",
       "Invalid symbol 195, offset 0."},
      {with_break, "Invalid symbol 10, offset 44."},
      // a stray final byte is reported where it is
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
      // padding in the wrong place
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      // missing or short padding
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {sig86, "Invalid padding"},
      // one symbol cannot hold a byte
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      // unused bits of the last symbol set
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"+/9=", "Invalid last symbol 57, offset 2."},
  };
  // Every case must fail with its exact message; none may decode to partial output.
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qm
