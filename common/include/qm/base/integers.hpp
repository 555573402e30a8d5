// 128-bit integers: file times in milliseconds or nanoseconds and the JSON reader's widest numbers.
#pragma once

namespace qm {
__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;
}  // namespace qm
