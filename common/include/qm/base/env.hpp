// Environment reads: the one place the process environment is consulted. Code that takes a setting from the
// environment takes an EnvLookup, so tests give their own and the program's edge gives process_env.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment's value of `name` (empty when set empty); nullopt when unset.
std::optional<std::string> process_env(const char* name);

// process_env, with an empty value counted as unset.
std::optional<std::string> process_env_nonempty(const char* name);

}  // namespace qm
