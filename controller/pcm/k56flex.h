// K56flex: connection control with its phase overlays, the host-built slicer
// tables, and the host receive decoder.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

namespace modem {

// ------------------------------------------------------ connection control

// States of the K56flex connection control (dp_56k_state). The numbers are
// fixed, as traces and diagnostics show them; the ones not listed are
// not used.
enum class K56State : std::uint32_t {
    IDLE = 0,
    IN_V34 = 1,  // the call was handed to the V.34 path
    START = 3,
    TRAINING_TABLES = 4,  // waiting for the DSP to ask for the phase-4 tables
    DATA_TABLES = 5,
    TRAINING = 6,
    ON_LINE = 7,
    CONNECTING = 8,
    TO_V34 = 10,
    RESTART_LOAD = 11,
    RESTART_TRAINING_TABLES = 12,
    RESTART_DATA_TABLES = 13,
    RATE_CHANGE = 14,
    RECONNECTING = 17,
    REMOTE_RETRAIN_LOAD = 18,
    REMOTE_RETRAIN = 19,
    DATA_TABLES_SETTLE = 20,
};

// The state's name for traces and test failures ("?" for a number no state has).
const char* k56_state_name(K56State state);
std::ostream& operator<<(std::ostream& out, K56State state);

extern K56State dp_56k_state;
extern std::uint16_t k56_timer;
extern std::uint8_t k56_retrain_flag;  // 0 first start-up, 1 line side, 2 AT side
extern std::uint16_t k56_sptr;
extern std::uint16_t k56_rptr;
extern std::uint8_t dp_hybrid_disabled;
extern std::uint16_t rbs_store[6];  // robbed-bit type of each frame position, 0-4
extern std::uint16_t rbs_count;
extern std::uint8_t k56b_MP24;  // rate index, 1 = 32 000 bit/s, steps of 2000
extern std::uint8_t Mu_Law;
extern std::uint16_t good_ff56_count;  // shared with the V.90 control

void dp_56k_init();
void dp_56k_background();
// 0 when it did nothing (the caller then runs the plain V.34 retrain).
std::uint8_t dp_56k_retrain_cmd(std::uint8_t type);
void dp_56k_idle();
void dp_test_56k_rom();
void check_Mu_law_A_law();

// Slicer tables: each a one-block DSP image {address, N, 0, levels - 1,
// bit length of that, N - 2 linear levels in increasing order}.
inline constexpr int K56_TABLE_WORDS = 112;
extern std::uint16_t Table_RBS_0[K56_TABLE_WORDS];
extern std::uint16_t Table_RBS_A[K56_TABLE_WORDS];
extern std::uint16_t Table_RBS_B[K56_TABLE_WORDS];
extern std::uint16_t Table_RBS_A_P[K56_TABLE_WORDS];
extern std::uint16_t Table_RBS_B_P[K56_TABLE_WORDS];

// Builds the five tables' data words (from word 3 on) for the line law (0
// A-law, 1 mu-law), pad code and rate index; false, with nothing built,
// for a combination that has no table.
bool HostSlicerTbl(std::uint8_t law, std::uint8_t pad, std::uint8_t rate, std::uint16_t* t0, std::uint16_t* tA,
                   std::uint16_t* tB, std::uint16_t* tAP, std::uint16_t* tBP);

// ---------------------------------------------------------- fixed data

extern const std::uint16_t Len_0dB[16];
extern const std::uint16_t Len_3dB[16];
extern const std::uint16_t Len_6dB[16];
// Constellation-point lists at entry 16 x row (0 0 dB, 1 3 dB, 2 6 dB) +
// rate index - 1: byte pairs, the later point first.
extern const std::array<const std::uint8_t*, 48> CONSTBL_ADDR_TBL;
// 23 blocks of 128 linear magnitudes by mu-law magnitude index.
extern const std::array<std::uint16_t, 23 * 128> uLinTbl;
extern const std::array<std::uint16_t, 128> aI2LinTbl;
// Phase-4 training rows: robbed-bit type + 5 x pad code (mu-law), one row
// for A-law lines.
extern const std::array<std::array<std::uint16_t, 14>, 25> wDsp56k_MDataTb;
extern const std::array<std::uint16_t, 14> wDsp56k_ADataTb;
extern const std::uint16_t dp_56k_thr_table[40];
extern const std::uint16_t q_table[16];
extern const std::uint16_t r_table[16];
extern const std::uint16_t k_table[16];
extern const std::uint16_t m_table[48];
// Ring numbers of the level groups 0..M-1, per entry 16 x pad row + rate - 1.
extern const std::array<const std::uint16_t*, 48> ring_deorder_tbl;

// ------------------------------------------------------------ decoder

extern std::uint16_t k56b_q;
extern std::uint16_t k56b_r;
extern std::uint16_t k56b_K;
extern std::uint16_t k56b_M;
extern const std::uint16_t* k56b_ringDeorderPtr;
extern std::uint16_t RBS_pattern[6];
extern std::uint16_t B_frame_56k;
extern std::uint16_t k56b_rx_rPatternArray[8];
inline constexpr int K56_SHELL_TABLE = 168;
extern std::uint32_t g2[K56_SHELL_TABLE];
extern std::uint32_t g4[K56_SHELL_TABLE];
extern std::uint32_t z8[K56_SHELL_TABLE];
extern std::uint32_t k56b_rx_mArray[8];
extern std::uint32_t k56b_rx_dataK;
extern std::uint32_t k56b_rx_dataQ;

void dp_init_decoder();
void dp_decoder();
void form_g2_g4_z8(std::uint16_t M, std::uint16_t length, std::uint32_t* g2t, std::uint32_t* g4t, std::uint32_t* z8t);
void ShellDemapper(std::uint16_t M, const std::uint32_t* g2t, const std::uint32_t* g4t, const std::uint32_t* z8t,
                   const std::uint32_t* rings, std::uint32_t* R);
std::uint8_t descrambyte(std::uint8_t byte);

}  // namespace modem
