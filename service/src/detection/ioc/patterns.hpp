// The compiled regular expressions of an IOC pack. Patterns are compiled with RE2 (linear-time matching, so a hostile
// pattern cannot stall a sweep); a pattern RE2 refuses is dropped. The pattern lists of a pack are compiled once per
// sweep, by compile_ioc_patterns, which also holds them to the pack's pattern budget, and shared by its checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detection/ioc/pack.hpp"
#include "qm/base/error.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace qm {

// What compiled patterns may still cost; each pattern is charged as it is compiled.
struct PatternBudget {
  std::uint64_t left = 0;
  bool exceeded = false;
};

// Patterns in list order, those RE2 refuses left out. Matching runs all of them in one pass over the text (an RE2
// set); should the set not build or run out of memory, each pattern is tried in turn.
class CompiledPatterns {
 public:
  CompiledPatterns();
  // With a budget, each pattern is charged what it holds compiled, and a pattern RE2 refuses (over its memory
  // limit, or not a pattern at all) the whole per-pattern limit, since refusing it can cost as much time as
  // compiling one that large; compiling stops once the budget is exceeded.
  explicit CompiledPatterns(const TextList& patterns, PatternBudget* budget = nullptr);
  ~CompiledPatterns();
  CompiledPatterns(CompiledPatterns&&) noexcept;
  CompiledPatterns& operator=(CompiledPatterns&&) noexcept;

  bool empty() const { return patterns_.empty(); }
  // The text of the first pattern that matches somewhere in `text`, or nullptr.
  const std::string* first_match(std::string_view text) const;

 private:
  struct Set;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  std::unique_ptr<Set> set_;
};

// The compiled pattern lists of one pack: one for each pattern list of the rules table (kIocRuleLists), so a new
// pattern list is compiled, and charged to the budget, with the others.
class IocPatterns {
 public:
  // The compiled form of the rules list `list`; an empty one for a list that holds no patterns.
  const CompiledPatterns& of(TextList IocRules::*list) const;

 private:
  friend Result<IocPatterns> compile_ioc_patterns(const IocRules& rules);
  std::vector<std::pair<TextList IocRules::*, CompiledPatterns>> lists_;
  CompiledPatterns none_;
};

// Compiles every pattern list of the rules, in table order, charging each pattern to kIocPatternBudgetBytes; a
// pack over it fails with "IOC pack refused: its patterns need more than 67108864 bytes compiled".
Result<IocPatterns> compile_ioc_patterns(const IocRules& rules);

}  // namespace qm
