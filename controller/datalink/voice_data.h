// Voice data between the computer and the data pump: DLE-shielded octets on
// the serial side, 256-octet blocks towards the data pump, and IMA ADPCM
// (4-bit codes for the computer, 16-bit linear samples for the DSP) when the
// voice format selects it.
//
// The blocks lie at the start of the DCE rings' storage, taken as octets:
// a transmit block at io_voice_tx_block(), filled here and handed to the data
// pump (DP_MSG_VOICE_TX) when io_voice_count reaches 256; a receive block at
// io_voice_rx_block(), filled by the data pump (DP_MSG_VOICE_RX), which sets
// io_voice_count_rx to 256, and delivered here, which sets it back to 0.
// 16-bit samples in a block are stored low octet first.
#pragma once

#include <cstdint>

#include "controller/datalink/protocols.h"

namespace modem {

inline constexpr std::uint16_t VOICE_BLOCK = 256;       // octets in a block
inline constexpr std::uint16_t VOICE_ADPCM_CODES = 64;  // code octets of an ADPCM block
inline constexpr std::uint8_t VOICE_FORMAT_IMA_ADPCM = 0x84;  // S73

// Phase types of io_voice_init and the phase states (io_voice_state).
enum : std::uint32_t {
    VOICE_RX_DELIVER = 0,   // receive: deliver a block to the computer
    VOICE_RX_DLE = 1,       // receive: DLE from the computer, waiting for its command
    VOICE_TX_ASSEMBLE = 2,  // transmit: assemble a block
    VOICE_TX_ENDING = 3,    // transmit ended: waiting for the DSP to empty
    VOICE_TX_HANDOVER = 6,  // transmit: hand the block to the data pump
    VOICE_RX_ASK = 7,       // receive: ask the data pump for the next block
    VOICE_DUPLEX = 8,       // both ways: assemble and deliver
    VOICE_DUPLEX_SWAP = 9,  // both ways: exchange a block with the data pump
};

extern std::uint32_t io_voice_state;
// Octets of a received block still to be delivered (256 when the data pump
// has filled one).
extern std::uint16_t io_voice_count_rx;

// IMA ADPCM predictor: predicted sample and step index.
struct ima_adpcm_state {
    std::int16_t valprev;
    std::uint8_t index;
};
extern ima_adpcm_state ima_Adpcm_State;   // computer to line (decoder)
extern ima_adpcm_state ima_Adpcm_State1;  // line to computer (coder)
extern const std::int8_t indexTable[16];
extern const std::int16_t stepsizeTable[89];

// The blocks, as octets.
std::uint8_t* io_voice_tx_block();
std::uint8_t* io_voice_rx_block();

// Assembles the transmit block from the computer's octets; 1 when the
// computer ended the transmission.
std::uint8_t io_voice_dte_to_dce();
// Delivers a received block to the computer.
void io_voice_dce_to_dte();

// IMA ADPCM over n samples. Two codes share an octet, the first sample in the
// low nibble; an odd count leaves the last code alone in a low nibble.
void io_ima_adpcm_coder(const std::int16_t* samples, std::uint8_t* codes, std::uint32_t n, ima_adpcm_state* state);
void io_ima_adpcm_decoder(const std::uint8_t* codes, std::int16_t* samples, std::uint32_t n, ima_adpcm_state* state);

}  // namespace modem
