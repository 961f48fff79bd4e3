// The caller-ID receiver and the voice ring services: ring-duration reports
// with a delayed RING, and a synthesised ring played through the codec.
#pragma once

#include <cstdint>

namespace modem {

// Ring watch: 0 no burst present, 1 a burst is present.
extern std::uint32_t dp_voice_ring_state;
// 1 once a ring-on duration text is stored: a RING report is due.
extern std::uint8_t dp_report_ring;
// Write position of the report text in the V.42bis `symbol` storage.
extern std::uint8_t* dp_ring_ptr;
// Report texts that did not fit the buffer and were dropped.
extern std::uint32_t dp_ring_text_dropped;
// Which frequency pair the ring synthesiser plays next: 1 first, 2 second.
extern std::uint8_t dp_synth_ring_state;

void dp_cid_cmd();
void dp_cid_disable();
void dp_voice_ring_init();
void dp_voice_ring();

void dp_dron();
void dp_drof();
void dp_ring_report();
void dp_synth_ring_init();
void dp_synth_ring_on();
void dp_synth_ring_off();
void dp_synth_ring_freq1();
void dp_synth_ring_freq2();

}  // namespace modem
