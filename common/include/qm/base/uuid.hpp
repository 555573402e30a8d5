// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace qm {

// A fresh random UUID version 4 in its 36-character lower-case hyphenated form (8-4-4-4-12 hex digits).
std::string uuid_v4();

}  // namespace qm
