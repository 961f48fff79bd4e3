// Stand-in: the V.42bis dictionary storage, until the compression code that
// owns it is built.
#include "controller/datalink/v42bis.h"

namespace modem {

std::uint16_t right[V42BIS_DICT_ENTRIES];
std::uint8_t symbol[V42BIS_DICT_ENTRIES];

}  // namespace modem
