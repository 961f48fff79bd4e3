// Stand-in: V.42bis is not built yet. Both directions pass the data through
// unchanged, so a link that negotiated compression still carries it intact.
#include "controller/datalink/v42bis.h"

#include <algorithm>
#include <cstring>

namespace modem {

std::uint8_t v42bis_P0;
std::uint16_t v42bis_N2 = 2048;
std::uint8_t v42bis_N7 = 32;
std::uint8_t v42bis_DeError;

void v42bis_init_variables() { v42bis_DeError = 0; }

std::uint16_t v42bis_encode(const std::uint8_t* chars, std::uint16_t count, std::uint8_t* field,
                            std::uint16_t& length, std::uint16_t room) {
    auto n = static_cast<std::uint16_t>(std::min<int>(count, room > length ? room - length : 0));
    std::memcpy(field + length, chars, n);
    length = static_cast<std::uint16_t>(length + n);
    return n;
}

void v42bis_flush(std::uint8_t*, std::uint16_t&) {}

std::uint16_t v42bis_decode(const std::uint8_t* octets, std::uint16_t free, std::uint16_t count,
                            std::uint8_t* out, std::uint16_t& delivered) {
    delivered = std::min(count, free);
    std::memcpy(out, octets, delivered);
    return static_cast<std::uint16_t>(count - delivered);
}

}  // namespace modem
