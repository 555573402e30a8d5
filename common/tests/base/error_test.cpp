/*
 * Tests the error chain's debug layout, the texts and kinds given for OS errors, and how context
 * is added as results pass up through QM_TRY_ASSIGN_CTX.
 */
#include "qm/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

// Texts are given outermost first. The innermost becomes the error, and the loop wraps it from the
// second-last text back to the first. For {"a","b","c"} that is Error("c"), then context "b", then
// "a".
Error chain(std::initializer_list<const char*> outer_first) {
  std::vector<const char*> texts(outer_first);
  Error e(texts.back());
  for (size_t i = texts.size() - 1; i-- > 0;) e = std::move(e).context(texts[i]);
  return e;
}

TEST(ErrorDebugForm, MatchesTheFixedLayout) {
  struct Case {
    Error error;
    std::string debug;
  };
  const Case cases[] = {
      {chain({"open outbox sqlite"}), "open outbox sqlite"},
      {chain({"read config /x", "No such file or directory (os error 2)"}),
       "read config /x\n\nCaused by:\n    No such file or directory (os error 2)"},
      {chain({"a", "b", "c"}), "a\n\nCaused by:\n    0: b\n    1: c"},
      {chain({"a", "line1\nline2", "c"}), "a\n\nCaused by:\n    0: line1\n       line2\n    1: c"},
      {chain({"a", "line1\nline2"}), "a\n\nCaused by:\n    line1\n    line2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.error.chain().front());
  }
}

// Eleven contexts over "inner" give eleven causes numbered 0 to 10. The number column is
// right-aligned, so "10" takes the place of "    0"'s padding.
TEST(ErrorDebugForm, NumbersPastNineStayRightAligned) {
  Error e("inner");
  for (int i = 0; i < 11; ++i) e = std::move(e).context("c");
  EXPECT_NE(e.debug().find("\n   10: inner"), std::string::npos);
}

TEST(OsError, TextsFollowTheRustForms) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_debug(ENOENT), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(os_error_kind(EACCES), "PermissionDenied");
  EXPECT_EQ(os_error_kind(EPERM), "PermissionDenied");
  EXPECT_EQ(os_error_kind(EPIPE), "BrokenPipe");
  EXPECT_EQ(os_error_kind(12345), "Uncategorized");
  Error e = Error::os(EEXIST).context("create dir");
  EXPECT_EQ(e.os_code(), EEXIST);
  EXPECT_EQ(fmt::format("{}", e), "create dir");
}

Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  QM_TRY_ASSIGN_CTX(int h, half(v), "first half");
  QM_TRY_ASSIGN_CTX(int q, half(h), "second half");
  return q;
}

TEST(ErrorPropagation, ContextIsAddedOnTheWayUp) {
  EXPECT_EQ(*quarter(8), 2);
  // quarter(6) halves to 3, then half(3) fails with "odd", which is wrapped once as "second half".
  EXPECT_EQ(quarter(6).error().debug(), "second half\n\nCaused by:\n    odd");
  EXPECT_EQ(with_context(half(3), "outer").error().chain().size(), 2u);
}

}  // namespace
}  // namespace qm
