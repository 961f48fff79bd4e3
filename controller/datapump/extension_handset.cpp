// The extension handset on the same line: board input 57 reads the handset
// lifted, input 58 the handset on hook. A change must last a second before it
// counts, and is reported to the computer as a voice event.
#include "controller/datapump/extension_handset.h"
#include "controller/core/reset.h"

#include "controller/core/regs.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/fax_tones.h"

namespace modem {

std::uint32_t dp_local_phone_state;
std::uint16_t dp_local_phone_timer;

namespace {

constexpr std::uint8_t kLifted = 57;
constexpr std::uint8_t kOnHook = 58;

void restart_timer() { dp_local_phone_timer = dp_now(); }
std::uint16_t since_timer() { return dp_since(dp_local_phone_timer); }

// In the steady state `state`, input `change` held for a second moves to the
// other state with its event; while it is absent the timer restarts every
// 100 ms with the steady report.
std::uint8_t watch(std::uint8_t change, char event, std::uint8_t s90, std::uint32_t next, std::uint8_t changed,
                   std::uint8_t steady) {
    if (x_input(change) != 0) {
        if (since_timer() <= 1000) return 2;
        dp_report_voice_event(event);
        restart_timer();
        S[90] = s90;
        dp_local_phone_state = next;
        return changed;
    }
    if (since_timer() < 100) return 2;
    restart_timer();
    return steady;
}

}  // namespace

void dp_init_local_phone_timer() { restart_timer(); }

void dp_init_local_phone_state() {
    dp_local_phone_state = 0;
    restart_timer();
}

void dp_init_local_phone_onhook() {
    dp_local_phone_state = 1;
    S[90] = 0;
    restart_timer();
}

std::uint8_t dp_local_phone_detect() {
    if (x_modem_mode == MODE_SPEAKERPHONE && S[194] == 1) return 0;
    switch (dp_local_phone_state) {
        case 0:
            if (since_timer() < 500) return 2;
            if (x_input(kOnHook) != 0) {
                dp_local_phone_state = 1;
                S[90] = 0;
            } else {
                dp_local_phone_state = 2;
                S[90] = 1;
            }
            restart_timer();
            return 2;
        case 1: return watch(kLifted, 'H', 1, 2, 1, 0);
        case 2: return watch(kOnHook, 'h', 0, 1, 0, 1);
        default: return 2;
    }
}

// Voice events pass only in the voice and speakerphone modes, and the
// handset, silence, busy and dial-tone events only when S80 and S79 ask for
// them.
void dp_report_voice_event(char c) {
    if (x_modem_mode != MODE_VOICE && x_modem_mode != MODE_SPEAKERPHONE) return;
    bool wanted = true;
    switch (c) {
        case 'H':
        case 'h': wanted = (S[80] & 0x02) != 0; break;
        case 's': wanted = (S[80] & 0x01) != 0; break;
        case 'b': wanted = (S[79] & 0x80) != 0; break;
        case 'd': wanted = (S[79] & 0x40) != 0; break;
        default: break;
    }
    if (!wanted) return;
    char text[4];
    std::uint16_t n = 0;
    text[n++] = 0x10;
    text[n++] = c;
    if (c == '.' || c == '\0') {
        text[n++] = static_cast<char>(S[3]);
        text[n++] = static_cast<char>(S[4]);
    }
    dp_send_text(text, n);
}

// Every global of this file back to its value at program start.
void extension_handset_reset_globals() {
    reset_value(dp_local_phone_state);
    reset_value(dp_local_phone_timer);
}

}  // namespace modem
