// V.90 connection control and the host side of the V.90 downstream decoder.
#pragma once

#include <cstdint>

namespace modem {

// 1 once the DSP has chosen V.90.
extern std::uint8_t dp_vpcm_flag;

// ---------------------------------------------------------- connection control

// 0 not running, 1 handed over to the V.34 path, 3-30 the start-up, retrain
// and renegotiation states.
extern std::uint32_t dp_vpcm_state;
extern std::uint16_t vpcm_timer;
extern std::uint16_t vpcm_rptr;
extern std::uint16_t prev_vpcm_sptr;
// 0 first start-up, 1 retrain started by the line, 2 started from the AT side.
extern std::uint8_t vpcm_retrain_flag;
extern std::uint16_t VpcmRate;     // downstream rate index 1-22
extern std::uint16_t VpcmMaxRate;  // highest index the design may choose
extern std::uint16_t VpcmMinDist;  // noise threshold against DSP RAM 76
extern std::uint16_t Min_dist;
extern std::uint8_t DSP_ER_flag;
extern std::uint8_t dp_hybrid_downloaded;
extern std::uint32_t fail;  // the constellation design could not go on
extern std::uint16_t good_ff56_count;
extern std::uint8_t Mu_Law;

// 1 when V.90 started (the call then runs in its own state).
std::uint8_t dp_vpcm_init();
void dp_vpcm_background();
std::uint8_t dp_vpcm_retrain_cmd(std::uint8_t type);
void dp_vpcm_idle();
void dp_download_vpcm();
void dp_vpcm_get_digital_loss_and_rob_bit_status();
void init_ll_para();

// ------------------------------------------------------------------ decoder

extern std::uint16_t Vpcm_M_Level[6];  // points per frame position
// Place values of the six positions. Wider than 32 bits: at the top rates
// the product of five moduli passes 2^32.
extern std::uint64_t vpcmModulus[6];
extern std::uint8_t num_sign_bits;
extern std::uint8_t vpcm_rx_K_size;
extern std::uint16_t old_K_bytes_num;
extern std::uint8_t stored_K_bytes[6];
extern std::uint32_t vpcm_D_low_bits;
extern std::uint32_t vpcm_D_high_bits;
extern std::uint8_t vpcm_prev_sign[6];
extern std::uint8_t ppj1_5;

void dp_init_vpcm_decoder();
// One pass over the symbols in the PDM ring.
void dp_vpcm_decoder();
std::uint16_t dp_demod_cnv(const std::uint8_t* symbols, std::uint16_t n, std::uint8_t* out);
std::uint8_t vpcm_RxSymbolBitProc(const std::uint8_t* frame);
std::uint16_t pack_vpcm_bits(std::uint8_t sign_field, std::uint8_t* out);
std::uint16_t descramword_pcm(std::uint16_t word);
std::uint8_t descrambyte_pcm(std::uint8_t byte);

}  // namespace modem
