// Test support: the configuration of an enrolled device that talks to a test backend.
#pragma once

#include <string>
#include <utility>

#include "core/agent_config.hpp"

namespace qm::test {

// Device "dev-1" with agent key `key` (the secret that output must never show), backend at `url`.
inline Config enrolled_config(std::string url, std::string key = "key-secret-7") {
  Config c;
  c.api_base_url = std::move(url);
  c.device_id = "dev-1";
  c.agent_key = std::move(key);
  return c;
}

}  // namespace qm::test
