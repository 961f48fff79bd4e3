#include "controller/datalink/voice_data.h"
#include "controller/core/reset.h"

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"

namespace modem {

std::uint32_t io_voice_state;
std::uint16_t io_voice_count;
std::uint16_t io_voice_count_rx;
ima_adpcm_state ima_Adpcm_State;
ima_adpcm_state ima_Adpcm_State1;

const std::int8_t indexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

const std::int16_t stepsizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

namespace {

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t NO_DLE = 0xFF;  // io_dte_rx_last_ch: no DLE pending
constexpr std::uint16_t NO_OCTET = 0x100;

constexpr std::uint32_t VOICE_IDLE_MS = 10000;
constexpr std::uint32_t VOICE_DRAIN_MS = 200;
constexpr std::uint8_t VOLUME_STEP = 6;

// The second octet of a DLE pair that found one place left in the block; it
// opens the next block.
std::uint16_t io_voice_carry = NO_OCTET;
// 1 when the received block has been coded into ADPCM and waits to be
// delivered as io_voice_count_rx code octets.
bool io_voice_rx_coded;

bool adpcm() { return S[73] == VOICE_FORMAT_IMA_ADPCM; }
void stamp() { io_timer = x_current_time(); }
std::uint32_t since_stamp() { return x_current_time() - io_timer; }

// The ADPCM scratch: transmit codes in the V.42bis right array, received
// codes in its symbol array, never in use at the same time as V.42bis.
std::uint8_t* tx_codes() { return reinterpret_cast<std::uint8_t*>(right); }
std::uint8_t* rx_codes() { return symbol; }

// A data-pump message that answers in a reply byte.
std::uint8_t ask_dp(std::uint32_t message) {
    std::uint8_t reply = 0;
    x_send_mail(message, TASK_DP, reinterpret_cast<std::uintptr_t>(&reply), 0);
    return reply;
}

// The end of the phase, in order behind whatever waits for the computer.
void dle_etx_to_computer() {
    const std::uint8_t end[2] = {DLE, ETX};
    io_dte_tx_text(end, 2);
}

void volume(int step) {
    S[66] = static_cast<std::uint8_t>(S[66] + step);
    x_send_mail(DP_MSG_VOICE_VOLUME, TASK_DP, 0, 0);
}

// Stores one octet of the transmit block; past the end of the block it is
// carried into the next one.
void put_tx(std::uint8_t* block, std::uint16_t size, std::uint8_t octet) {
    if (io_voice_count < size) block[io_voice_count++] = octet;
    else io_voice_carry = octet;
}

// Receive states: a DLE from the computer announces a command.
void rx_dle_check() {
    std::uint8_t ch;
    if (io_get_dte_rx_char(&ch) != 0 && ch == DLE) io_voice_state = VOICE_RX_DLE;
}

void end_phase_rings() {
    io_init_dce_tx_fifo();
    io_init_dce_rx_fifo();
}

// One ADPCM step of coder and decoder alike: the difference a code stands
// for (bit 3 its sign) moves the prediction, the code moves the step index;
// both stay in range.
void ima_update(int code, int vpdiff, int& predicted, int& index) {
    predicted += (code & 8) != 0 ? -vpdiff : vpdiff;
    if (predicted > 32767) predicted = 32767;
    if (predicted < -32768) predicted = -32768;
    index += indexTable[code];
    if (index < 0) index = 0;
    if (index > 88) index = 88;
}

}  // namespace

std::uint8_t* io_voice_tx_block() { return reinterpret_cast<std::uint8_t*>(io_dce_tx_sptr.load()); }
std::uint8_t* io_voice_rx_block() { return reinterpret_cast<std::uint8_t*>(io_dce_rx_sptr.load()); }

// ------------------------------------------------------------------- ADPCM

void io_ima_adpcm_coder(const std::int16_t* samples, std::uint8_t* codes, std::uint32_t n, ima_adpcm_state* state) {
    int predicted = state->valprev;
    int index = state->index;
    for (std::uint32_t i = 0; i < n; ++i) {
        int step = stepsizeTable[index];
        int diff = samples[i] - predicted;
        int code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        int vpdiff = step >> 3;
        if (diff >= step) {
            code |= 4;
            diff -= step;
            vpdiff += step;
        }
        step >>= 1;
        if (diff >= step) {
            code |= 2;
            diff -= step;
            vpdiff += step;
        }
        step >>= 1;
        if (diff >= step) {
            code |= 1;
            vpdiff += step;
        }
        ima_update(code, vpdiff, predicted, index);
        if ((i & 1) == 0) codes[i / 2] = static_cast<std::uint8_t>(code);
        else codes[i / 2] = static_cast<std::uint8_t>(codes[i / 2] | (code << 4));
    }
    state->valprev = static_cast<std::int16_t>(predicted);
    state->index = static_cast<std::uint8_t>(index);
}

void io_ima_adpcm_decoder(const std::uint8_t* codes, std::int16_t* samples, std::uint32_t n, ima_adpcm_state* state) {
    int predicted = state->valprev;
    int index = state->index;
    for (std::uint32_t i = 0; i < n; ++i) {
        int code = (i & 1) == 0 ? codes[i / 2] & 0x0F : codes[i / 2] >> 4;
        int step = stepsizeTable[index];
        int vpdiff = step >> 3;
        if ((code & 4) != 0) vpdiff += step;
        if ((code & 2) != 0) vpdiff += step >> 1;
        if ((code & 1) != 0) vpdiff += step >> 2;
        ima_update(code, vpdiff, predicted, index);
        samples[i] = static_cast<std::int16_t>(predicted);
    }
    state->valprev = static_cast<std::int16_t>(predicted);
    state->index = static_cast<std::uint8_t>(index);
}

// ------------------------------------------------------------------ blocks

std::uint8_t io_voice_dte_to_dce() {
    if (io_voice_count == VOICE_BLOCK) return 0;
    const bool codes = adpcm();
    const std::uint16_t size = codes ? VOICE_ADPCM_CODES : VOICE_BLOCK;
    std::uint8_t* block = codes ? tx_codes() : io_voice_tx_block();
    while (io_voice_count < size) {
        if (io_voice_carry != NO_OCTET) {
            block[io_voice_count++] = static_cast<std::uint8_t>(io_voice_carry);
            io_voice_carry = NO_OCTET;
            continue;
        }
        std::uint8_t ch;
        if (io_get_dte_rx_char(&ch) == 0) break;
        stamp();
        if (io_dte_rx_last_ch != DLE) {
            if (ch == DLE) io_dte_rx_last_ch = DLE;
            else put_tx(block, size, ch);
            continue;
        }
        io_dte_rx_last_ch = NO_DLE;
        switch (ch) {
            case DLE: put_tx(block, size, DLE); break;
            case ETX:
            case '^': io_voice_carry = NO_OCTET; return 1;
            case SUB:
                put_tx(block, size, DLE);
                put_tx(block, size, DLE);
                break;
            case 'u':
                if (S[66] <= 255 - VOLUME_STEP) volume(VOLUME_STEP);
                break;
            case 'd':
                if (S[66] > VOLUME_STEP) volume(-VOLUME_STEP);
                break;
            default:
                put_tx(block, size, DLE);
                put_tx(block, size, ch);
                break;
        }
    }
    if (codes && io_voice_count == size) {
        std::int16_t samples[VOICE_BLOCK / 2];
        io_ima_adpcm_decoder(block, samples, VOICE_BLOCK / 2, &ima_Adpcm_State);
        std::uint8_t* out = io_voice_tx_block();
        for (std::uint16_t i = 0; i < VOICE_BLOCK / 2; ++i) {
            auto s = static_cast<std::uint16_t>(samples[i]);
            out[2 * i] = static_cast<std::uint8_t>(s);
            out[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
        }
        io_voice_count = VOICE_BLOCK;
    }
    return 0;
}

void io_voice_dce_to_dte() {
    if (io_voice_count_rx == VOICE_BLOCK && adpcm() && !io_voice_rx_coded) {
        const std::uint8_t* in = io_voice_rx_block();
        std::int16_t samples[VOICE_BLOCK / 2];
        for (std::uint16_t i = 0; i < VOICE_BLOCK / 2; ++i)
            samples[i] = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        io_ima_adpcm_coder(samples, rx_codes(), VOICE_BLOCK / 2, &ima_Adpcm_State1);
        io_voice_count_rx = VOICE_ADPCM_CODES;
        io_voice_rx_coded = true;
    }
    const std::uint8_t* octets;
    if (io_voice_rx_coded && io_voice_count_rx == VOICE_ADPCM_CODES) octets = rx_codes();
    else if (!io_voice_rx_coded && io_voice_count_rx == VOICE_BLOCK) octets = io_voice_rx_block();
    else return;
    // Every DLE goes doubled; the block leaves whole, and room for a closing
    // DLE ETX stays free behind it.
    std::uint32_t need = io_voice_count_rx + 2u;
    for (std::uint16_t i = 0; i < io_voice_count_rx; ++i) need += octets[i] == DLE ? 1 : 0;
    if (io_get_dte_tx_count() < need) return;
    for (std::uint16_t i = 0; i < io_voice_count_rx; ++i) {
        io_put_dte_tx_char(octets[i]);
        if (octets[i] == DLE) io_put_dte_tx_char(DLE);
    }
    io_voice_count_rx = 0;
    io_voice_rx_coded = false;
}

// ------------------------------------------------------------------- phase

void io_voice_init(std::uint32_t type) {
    stamp();
    io_dte_rx_last_ch = NO_DLE;
    io_voice_count = 0;
    io_voice_count_rx = 0;
    io_voice_carry = NO_OCTET;
    io_voice_rx_coded = false;
    io_voice_state = type;
    end_phase_rings();
    // Each phase is a new ADPCM stream for the computer: both predictors
    // start from silence.
    ima_Adpcm_State = {0, 0};
    ima_Adpcm_State1 = {0, 0};
}

std::uint8_t io_voice_background() {
    switch (io_voice_state) {
        case VOICE_RX_DELIVER:
            io_voice_dce_to_dte();
            // The next block is asked for in the same tick: a block every
            // tick keeps up with 11 025 samples a second, one every other
            // tick would not keep up with 8000.
            if (io_voice_count_rx == 0 && ask_dp(DP_MSG_VOICE_RX) != 1) io_voice_state = VOICE_RX_ASK;
            rx_dle_check();
            break;
        case VOICE_RX_ASK:
            if (ask_dp(DP_MSG_VOICE_RX) == 1) io_voice_state = VOICE_RX_DELIVER;
            rx_dle_check();
            break;
        case VOICE_RX_DLE: {
            io_voice_dce_to_dte();
            std::uint8_t ch;
            if (io_get_dte_rx_char(&ch) == 0) break;
            if (ch != '!') {
                io_voice_state = VOICE_RX_DELIVER;
                break;
            }
            dle_etx_to_computer();
            io_init_dce_rx_fifo();
            return 0;
        }
        case VOICE_TX_ASSEMBLE:
            if (io_voice_dte_to_dce() != 0) {
                io_voice_state = VOICE_TX_ENDING;
                stamp();
            } else if (io_voice_count == VOICE_BLOCK) {
                // Handed over in the same tick, for the same reason.
                io_voice_state = VOICE_TX_HANDOVER;
                if (ask_dp(DP_MSG_VOICE_TX) == 1 || io_voice_count == 0) {
                    io_voice_count = 0;
                    io_voice_state = VOICE_TX_ASSEMBLE;
                }
            } else if (io_get_dte_rx_bytes() == 0 && since_stamp() >= VOICE_IDLE_MS) {
                io_init_dce_rx_fifo();
                return 0;
            }
            break;
        case VOICE_TX_HANDOVER:
            // A block the data pump dropped (its count cleared after a
            // handshake time-out) is done with as well.
            if (ask_dp(DP_MSG_VOICE_TX) == 1 || io_voice_count == 0) {
                io_voice_count = 0;
                io_voice_state = VOICE_TX_ASSEMBLE;
            }
            break;
        case VOICE_TX_ENDING:
            dp_dsp_data_in_progress = 0;
            if (ask_dp(DP_MSG_TX_EMPTY) == 1 || since_stamp() >= VOICE_DRAIN_MS) {
                end_phase_rings();
                return 0;
            }
            break;
        case VOICE_DUPLEX:
            if (io_voice_dte_to_dce() != 0) {
                dle_etx_to_computer();
                io_voice_state = VOICE_TX_ENDING;
                stamp();
                break;
            }
            if (since_stamp() >= VOICE_IDLE_MS) return 0;
            io_voice_dce_to_dte();
            if (io_voice_count == VOICE_BLOCK && io_voice_count_rx == 0) io_voice_state = VOICE_DUPLEX_SWAP;
            break;
        case VOICE_DUPLEX_SWAP:
            if (ask_dp(DP_MSG_VOICE_TXRX) == 1) {
                io_voice_state = VOICE_DUPLEX;
                stamp();
            } else if (since_stamp() >= VOICE_IDLE_MS) {
                return 0;
            }
            break;
        default: return 0;
    }
    return 1;
}

// Every global of this file back to its value at program start.
void voice_data_reset_globals() {
    reset_value(io_voice_state);
    reset_value(io_voice_count);
    reset_value(io_voice_count_rx);
    reset_value(ima_Adpcm_State);
    reset_value(ima_Adpcm_State1);
    io_voice_carry = NO_OCTET;
    reset_value(io_voice_rx_coded);
}

}  // namespace modem
