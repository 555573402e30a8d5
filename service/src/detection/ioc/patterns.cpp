#include "detection/ioc/patterns.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace qm {

namespace {

// What one compiled pattern costs, as measured for RE2: a fixed part (the object, its parsed form, its program
// head) and a part per program instruction; the text is held as well.
std::uint64_t compiled_cost(const RE2& re) {
  constexpr std::uint64_t kFixed = 1024;
  constexpr std::uint64_t kPerInstruction = 48;
  return kFixed + kPerInstruction * static_cast<std::uint64_t>(std::max(re.ProgramSize(), 0)) + re.pattern().size();
}

bool charge(PatternBudget& budget, std::uint64_t cost) {
  if (cost > budget.left) {
    budget.left = 0;
    budget.exceeded = true;
    return false;
  }
  budget.left -= cost;
  return true;
}

}  // namespace

struct CompiledPatterns::Set {
  explicit Set(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

CompiledPatterns::CompiledPatterns(const TextList& patterns, PatternBudget* budget) {
  RE2::Options options;
  options.set_log_errors(false);  // the sweep writes nothing to the standard streams
  options.set_max_mem(kIocPatternMaxMem);
  for (const std::string_view text : patterns) {
    if (budget != nullptr && budget->exceeded) return;
    auto re = std::make_unique<RE2>(text, options);
    if (budget != nullptr &&
        !charge(*budget, re->ok() ? compiled_cost(*re) : static_cast<std::uint64_t>(kIocPatternMaxMem))) {
      return;
    }
    if (re->ok()) patterns_.push_back(std::move(re));
  }
  if (patterns_.size() < 2) return;
  RE2::Options set_options = options;
  set_options.set_max_mem(64 << 20);
  auto set = std::make_unique<Set>(set_options);
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // Set indices follow the order of addition; one refusal leaves the patterns to be tried in turn.
    if (set->set.Add(patterns_[i]->pattern(), nullptr) != static_cast<int>(i)) return;
  }
  if (set->set.Compile()) set_ = std::move(set);
}

CompiledPatterns::CompiledPatterns() = default;
CompiledPatterns::~CompiledPatterns() = default;
CompiledPatterns::CompiledPatterns(CompiledPatterns&&) noexcept = default;
CompiledPatterns& CompiledPatterns::operator=(CompiledPatterns&&) noexcept = default;

const std::string* CompiledPatterns::first_match(std::string_view text) const {
  if (set_) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    if (set_->set.Match(text, &matched, &error)) {
      return &patterns_[static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()))]->pattern();
    }
    if (error.kind == RE2::Set::kNoError) return nullptr;
    // Out of memory in the set's automaton: the patterns one by one (each linear in the text).
  }
  for (const auto& re : patterns_) {
    if (RE2::PartialMatch(text, *re)) return &re->pattern();
  }
  return nullptr;
}

const CompiledPatterns& IocPatterns::of(TextList IocRules::*list) const {
  for (const auto& [member, compiled] : lists_) {
    if (member == list) return compiled;
  }
  return none_;
}

Result<IocPatterns> compile_ioc_patterns(const IocRules& rules) {
  IocPatterns out;
  PatternBudget budget{kIocPatternBudgetBytes, false};
  for (const IocRuleList& row : kIocRuleLists) {
    if (row.texts != RuleTexts::Patterns) continue;
    out.lists_.emplace_back(row.member, CompiledPatterns(rules.*row.member, &budget));
    if (budget.exceeded) {
      return fail(
          fmt::format("IOC pack refused: its patterns need more than {} bytes compiled", kIocPatternBudgetBytes));
    }
  }
  return out;
}

}  // namespace qm
