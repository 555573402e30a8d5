/*
 * Checks that process_env tells an unset variable (none) from an empty one, while
 * process_env_nonempty treats empty as unset.
 */
#include "qm/base/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"

namespace qm {
namespace {

constexpr const char* kVar = "QM_ENV_TEST_VARIABLE";

TEST(ProcessEnv, TellsUnsetEmptyAndSetApart) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> plain;
    std::optional<std::string> nonempty;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"a b", "a b", "a b"},
  };
  for (const Case& c : cases) {
    // The guard sets or unsets the variable for one case only.
    test::EnvGuard guard(kVar, c.value);
    EXPECT_EQ(process_env(kVar), c.plain) << c.value.value_or("(unset)");
    EXPECT_EQ(process_env_nonempty(kVar), c.nonempty) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace qm
