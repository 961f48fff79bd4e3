// Country parameter sets and line-interface variants: the country block of the
// register file (S137-S245) and the user S-register defaults of the country.
#pragma once

#include <cstdint>

namespace modem {

// Fills the country block: generic values, the country choice, the country's
// initialiser, the board family and the line-interface stage.
void x_init_international();
// Country defaults of S6, S7, S8, S10, S11, S30, S35, S53, S58 and S202,
// clamped to the country's bounds.
void x_init_international_default();
// The country block for the given index as x_init_international builds it
// after its country choice (0, 42 and indexes above 73 give North America).
void x_init_country_block(std::uint8_t country);

// Country initialisers (S137 index order).
void ll_init_aust();
void ll_init_bel();
void ll_init_den();
void ll_init_fin();
void ll_init_fra();
void ll_init_ger();
void ll_init_neth();
void ll_init_ita();
void ll_init_nz();
void ll_init_nor();
void ll_init_spa();
void ll_init_swe();
void ll_init_swi();
void ll_init_uk();
void ll_init_aus();
void ll_init_jpn();
void ll_init_kor();
void ll_init_mal();
void ll_init_sng();
void ll_init_tha();
void ll_init_por();
void ll_init_na();
void ll_init_ire();
void ll_init_hon();
void ll_init_can();
void ll_init_mex();
void ll_init_ind();
void ll_init_vie();
void ll_init_phi();
void ll_init_gre();
void ll_init_hun();
void ll_init_tur();
void ll_init_sa();
void ll_init_pol();
void ll_init_slovenia();
void ll_init_slovakia();
void ll_init_cze();
void ll_init_lux();
void ll_init_bra();
void ll_init_bul();
void ll_init_cyp();
void ll_init_ice();
void ll_init_rus();
void ll_init_isr();
void ll_init_sau();
void ll_init_pak();
void ll_init_arg();
void ll_init_bol();
void ll_init_chi();
void ll_init_col();
void ll_init_ecu();
void ll_init_pan();
void ll_init_per();
void ll_init_bar();
void ll_init_kuw();
void ll_init_uae();

// Line-interface stages and their steps.
void ll_init_vendor();
void ll_init_vendor_transformer_daa();
void ll_init_vendor_phase_II_daa();
void ll_init_tbr21_phaseII();
void ll_tbr21_phaseII_common();
void ll_init_vendor_default();
void ll_init_vendor_default_tbr21();
// India's transmit level from S91 (S184 and S213), unless the board has the
// second codec variant.
void ll_init_tx_india();

// The deferred write of the country into the EEPROM image.
extern std::uint8_t brevon_ok_to_write_eeprom;
extern std::uint32_t brevon_write_eeprom_counter;

}  // namespace modem
