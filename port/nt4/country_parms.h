// The country-parameter overrides the controller queued for the registry
// writer: at most 50 pairs until the writer takes them; what does not fit is
// dropped and counted. For tests and the host programs that look at them.
#pragma once

#include <cstdint>
#include <vector>

namespace nt4 {

inline constexpr std::size_t kCountryParmQueue = 50;

struct CountryParm {
    std::uint8_t index;  // parameter index: S[137 + index]
    std::uint8_t value;
};

const std::vector<CountryParm>& country_parms_queued();
std::uint32_t country_parms_dropped();
// True while a write of the queue is requested.
bool country_parms_write_requested();
void country_parms_reset();

}  // namespace nt4
