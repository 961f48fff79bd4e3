// V.42bis dictionary storage. The arrays are shared: while V.42bis is idle
// other code keeps its buffers in them (the V.8bis record and messages among
// them).
#pragma once

#include <cstdint>

namespace modem {

inline constexpr int V42BIS_DICT_ENTRIES = 4096;

extern std::uint16_t right[V42BIS_DICT_ENTRIES];   // next sibling of an entry
extern std::uint8_t symbol[V42BIS_DICT_ENTRIES];   // last character of an entry's string

}  // namespace modem
