#include "controller/core/eeprom.h"

#include "controller/core/country.h"
#include "controller/core/country_select.h"
#include "controller/core/diagnostics.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"

namespace modem {

std::uint8_t ll_load_modem_options() {
    if (read_eeprom(EE_PROFILE_MARK) != EE_VALID) return 0;

    std::uint8_t profile[EE_PROFILE_SIZE];
    std::uint8_t sum = 0;
    for (std::uint16_t k = 0; k < EE_PROFILE_SIZE; ++k) {
        profile[k] = read_eeprom(static_cast<std::uint16_t>(EE_PROFILE + k));
        sum = static_cast<std::uint8_t>(sum + profile[k]);
    }
    if (sum != read_eeprom(EE_PROFILE_SUM)) {
        // Not tried again: the defaults stay in force.
        write_eeprom(EE_PROFILE_MARK, 0);
        UpdateEEPROM();
        return 0;
    }

    // S13, S15, S16 and S19 are the computer's character format and rate,
    // which the emulated UART owns: they stay as the port is set now.
    for (std::uint16_t k = 0; k < EE_PROFILE_SIZE; ++k) {
        if (k == 13 || k == 15 || k == 16 || k == 19) continue;
        S[k] = profile[k];
    }
    if (!x_test_mode_on) {
        if (S[137] == 16) S[184] = S[91];
        if (S[137] == 30) ll_init_tx_india();
    }
    S[3] = 13;
    S[4] = 10;
    S[5] = 8;
    return 1;
}

std::uint8_t ll_save_modem_options() {
    write_eeprom(EE_PROFILE_MARK, 0);  // invalid while it is being written
    std::uint8_t sum = 0;
    for (std::uint16_t k = 0; k < EE_PROFILE_SIZE; ++k) {
        write_eeprom(static_cast<std::uint16_t>(EE_PROFILE + k), S[k]);
        sum = static_cast<std::uint8_t>(sum + S[k]);
    }
    write_eeprom(EE_PROFILE_SUM, sum);
    // A profile stored now is made for the current country: the country
    // bytes and their marks go with it, so that the first-run check of the
    // country bytes does not take it for one of an older image.
    ll_brevon_write_country_bytes();
    write_eeprom(EE_PROFILE_MARK, EE_VALID);
    UpdateEEPROM();
    return ll_load_modem_options();
}

void ll_save_diagnostics() {
    std::uint8_t record[X_STATUS_SIZE];
    x_status_to_bytes(x_status, record);
    write_eeprom(EE_DIAG_MARK, EE_VALID);
    for (std::uint16_t k = 0; k < X_STATUS_SIZE; ++k) write_eeprom(static_cast<std::uint16_t>(EE_DIAG + k), record[k]);
    UpdateEEPROM();
}

void ll_load_diagnostics() {
    if (read_eeprom(EE_DIAG_MARK) != EE_VALID) return;
    std::uint8_t record[X_STATUS_SIZE];
    x_status_to_bytes(x_status, record);
    // Byte 0, the record's saved flag, keeps its current value.
    for (std::uint16_t k = 1; k < X_STATUS_SIZE; ++k) record[k] = read_eeprom(static_cast<std::uint16_t>(EE_DIAG + k));
    x_status_from_bytes(x_status, record);
}

namespace {

std::uint16_t number_slot(std::uint16_t n) { return static_cast<std::uint16_t>(EE_NUMBER + EE_NUMBER_SLOT * n); }

}  // namespace

std::uint8_t load_number(std::uint16_t n, char* buffer) {
    buffer[0] = '\0';
    if (n >= EE_NUMBER_COUNT || read_eeprom(number_slot(n)) != EE_VALID) return 0;
    std::uint16_t at = static_cast<std::uint16_t>(number_slot(n) + 1);
    std::uint16_t i = 0;
    for (; i < EE_NUMBER_LENGTH; ++i) {
        std::uint8_t c = read_eeprom(static_cast<std::uint16_t>(at + i));
        if (c == 0) break;
        buffer[i] = static_cast<char>(c);
    }
    buffer[i] = '\0';
    return 1;
}

std::uint8_t store_number(std::uint16_t n, const char* text) {
    // A slot number past the last slot would write into the diagnostics.
    if (n >= EE_NUMBER_COUNT) return 0;
    std::uint16_t at = static_cast<std::uint16_t>(number_slot(n) + 1);
    write_eeprom(number_slot(n), EE_VALID);
    std::uint16_t i = 0;
    for (; i < EE_NUMBER_LENGTH && text[i] != '\0'; ++i) {
        write_eeprom(static_cast<std::uint16_t>(at + i), static_cast<std::uint8_t>(text[i]));
    }
    write_eeprom(static_cast<std::uint16_t>(at + i), 0);
    UpdateEEPROM();
    char scratch[EE_NUMBER_LENGTH + 1];
    return load_number(n, scratch);
}

}  // namespace modem
