// Random UUIDs from libuuid.
#include "qm/base/uuid.hpp"

#include <uuid/uuid.h>

namespace qm {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace qm
