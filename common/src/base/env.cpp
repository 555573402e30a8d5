/*
 * Reads environment variables as optional strings, where the nonempty form also treats a variable
 * set to the empty string as unset.
 */
#include "qm/base/env.hpp"

#include <cstdlib>

namespace qm {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> process_env_nonempty(const char* name) {
  auto v = process_env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace qm
