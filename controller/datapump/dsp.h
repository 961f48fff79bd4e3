// The card's DSP: its host port (registers, command mailbox, DSP RAM, the
// interrupt body), power-up, identification and sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace modem {

// ------------------------------------------------------------- host port

// Host-port registers.
enum : std::uint8_t {
    HPR_DATA_STATUS = 0x16,
    HPR_CONNECT_STATUS = 0x19,
    HPR_CODEC_DATA = 0x2A,
    HPR_CODEC_ADDR = 0x2B,
    HPR_PARAM = 0x30,
    HPR_CMD = 0x37,
    HPR_DP_TX = 0x80,
    HPR_DP_RX = 0x90,
    HPR_SLEEP_A1 = 0xA1,
    HPR_SLEEP_A4 = 0xA4,
    HPR_LINE_MONITOR = 0xAC,
    HPR_DP_COUNT = 0xB0,
    HPR_DP_STATUS = 0xB6,
    HPR_DP_HANDSHAKE = 0xB7,
    HPR_LINES_DIR_A = 0xB8,
    HPR_LINES_A = 0xB9,
    HPR_LINES_DIR_B = 0xBA,
    HPR_LINES_B = 0xBB,
    HPR_WAKE_MASK = 0xBC,
    HPR_WAKE_STATUS = 0xBD,
    HPR_WAKE_CONFIG = 0xBE,
    HPR_ID = 0xC5,
    HPR_HOST_CONTROL = 0xCB,
    HPR_IRQ_SELECT = 0xCC,
    HPR_HOST_ENABLE = 0xCD,
    HPR_CODEC_CONTROL = 0xCF,
    HPR_CODEC_STATUS = 0xD5,
    HPR_IRQ_CONFIG = 0xD6,
    HPR_INT = 0xD7,
    HPR_CMD_STATUS = 0xD8,
    HPR_LINES_DIR_C = 0xDB,
    HPR_LINES_C = 0xDC,
    HPR_POWER_CONTROL = 0xDA,
    HPR_DSP_RESET = 0xDE,
};

// Port addresses and the index the main line last selected.
extern std::uint16_t BaseAddress;
extern std::uint16_t BaseAddressData;
extern std::uint16_t BaseAddress2;
extern std::atomic<std::uint16_t> BaseAddressIndex;
extern std::atomic<std::uint8_t> BaseValue;

// Mailbox and interrupt state. The dp_byte_* copies are written only by the
// interrupt, dp_byte_f (the reply status) last.
extern std::atomic<std::uint8_t> dp_byte_c;
extern std::atomic<std::uint8_t> dp_byte_d;
extern std::atomic<std::uint8_t> dp_byte_e;
extern std::atomic<std::uint8_t> dp_byte_f;
extern std::uint16_t dp_cmd_timer;
extern std::atomic<std::uint8_t> dp_bamil_rd7;
extern std::uint8_t dp_bamil_rbc;
extern std::atomic<std::uint8_t> dp_dsp_data_in_progress;
extern std::atomic<std::uint8_t> dp_activity_detect;
extern std::uint8_t dp_readram_failcnt;
// 1 when the last DSP RAM read got no answer (its 0 is not a value).
extern std::uint8_t dp_readram_failed;
extern std::uint8_t x_chip_version;
extern std::atomic<std::uint8_t> dp_ring_int_count;
extern std::atomic<std::uint8_t> dp_ring_int;
extern std::atomic<std::uint8_t> dp_polarity_int;
extern std::atomic<std::uint8_t> dp_sleep;

std::uint8_t dp_regread(std::uint8_t reg);
void dp_regwrite(std::uint8_t reg, std::uint8_t value);
std::uint8_t dp_in_port();
void dp_out_port(std::uint8_t value);
std::uint8_t dp_int_regread(std::uint8_t reg);
void dp_int_regwrite(std::uint8_t reg, std::uint8_t value);
void dp_regandor(std::uint8_t reg, std::uint8_t and_mask, std::uint8_t or_bits);

void dp_modem_command(std::uint8_t code, std::uint8_t p1, std::uint8_t p2);
void dp_modem_command_long(std::uint8_t code, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4);
void dp_ostrin_command(std::uint8_t code, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4,
                       std::uint8_t p5, std::uint8_t p6, std::uint8_t p7);
// Waits up to 100 ms for the DSP to take the command just written; true when
// it did.
bool wait_for_core_read();

std::uint8_t dp_dsp_regread(std::uint8_t reg);
std::uint8_t dp_dsp_regread_poll(std::uint8_t code, std::uint8_t p1, std::uint8_t expected);
std::uint16_t dp_read_dsp_ram(std::uint16_t address);
void dp_write_dsp_ram(std::uint16_t address, std::uint16_t value);

struct DspRamWord {
    std::uint16_t address;
    std::uint16_t value;
};
void dp_write_dsp_block(const DspRamWord* pairs, std::uint16_t n);
void dp_write_dsp_array(std::uint16_t address, const std::uint16_t* words, std::uint8_t n);
void dp_read_constellation(std::uint16_t* x, std::uint16_t* y);

bool dp_dsp_isr();
void dual_port_tx();
void dual_port_rx();

void dp_board_enable();
void dp_board_disable();

void Write_mdm_byte(std::uint16_t offset, std::uint8_t value);
std::uint8_t Read_mdm_byte(std::uint16_t offset);
void Write_mdm_word(std::uint16_t offset, std::uint16_t value);
void Init_Vorn();

// ------------------------------------------------- power-up and sleep

extern std::uint16_t dp_version;

// One DSP start; when it fails the DSP family known before it is kept.
bool dp_init_modem();
// One try of a round of start tries (the start-up's retries): a DSP that
// does not answer leaves x_dsp_vorn 0, so that the next try reaches a DSP of
// the older family through the polled path.
bool dp_init_modem_try();
// After a round without a start: x_dsp_vorn back to the family known before
// the round, unless a try identified the ROM.
void dp_keep_dsp_family(std::uint8_t family);
void dp_deinit_modem();
void dp_reset_dsp();
void dp_sleep_mode(std::uint8_t ring_wake);
void dp_vorn_sleep(std::uint8_t pme);
void dp_enable_ring_int();
void dp_run_rom();
std::uint16_t dp_dsp_version();
std::uint16_t dp_dsp_rom_checksum();
std::uint16_t dp_dsp_checksum();
void PciPME_enable(std::uint8_t on);

}  // namespace modem
