// The data pump over the DSP card model, with what the DSP tells the host
// taken from the input: the words the host reads from DSP RAM, the status
// register, dual-port bytes and 56K symbol blocks, rings and polarity
// reversals. The real at, io and dp tasks run on the virtual clock.
//
// The first octet chooses where the call starts:
//   0  idle, the computer types what the records give
//   1  dialling ATDT1 with V.90 allowed       2  answering (ATA)
//   3  the V.90 start-up                      4  the K56flex start-up
//   5  the V.8bis answer                      6  the V.8bis DTE exchange
//   7  V.8 CI on originate
// Records follow, a kind octet k and a length octet n:
//   k % 8 == 0  n octets: the next RAM reads answer these words (two octets
//               each, low first) in place of the DSP's own
//   k % 8 == 1  4 octets: the RAM word the host read i-th (i the first two
//               octets, modulo the words read so far) now holds a word
//   k % 8 == 2  n octets the computer writes
//   k % 8 == 3  n passes of 10 ms (no octets taken)
//   k % 8 == 4  n octets received on the dual port (frame flags from k)
//   k % 8 == 5  17 octets: a 56K symbol block and its robbed-bit phase
//   k % 8 == 6  a ring (bit 3 of k clear) or a polarity reversal
//   k % 8 == 7  1 octet: the status register 0x32 the DSP presents from now
// and one pass after each record.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/reset.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/v8.h"
#include "controller/datapump/v8bis.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "port/serial/dsp_interrupt.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "sim/bus.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"

namespace {

using namespace modem;

constexpr std::uint16_t kBase = 0x300;
constexpr unsigned kLine = 10;

struct Dsp {
    std::unique_ptr<sim::DspCard> card;
    std::deque<std::uint16_t> answers;  // the next RAM reads' words
    std::vector<std::uint16_t> read;    // addresses the host read, in order, each once
    int status32 = -1;
};
Dsp dsp;

void answer_from_input(const sim::DspCard::Command& c) {
    if (c.code == 0x04) {
        const std::uint16_t address = static_cast<std::uint16_t>(c.params[4] | (c.params[5] << 8));
        if (dsp.read.size() < 256 && std::find(dsp.read.begin(), dsp.read.end(), address) == dsp.read.end())
            dsp.read.push_back(address);
        if (!dsp.answers.empty()) {
            const std::uint16_t v = dsp.answers.front();
            dsp.answers.pop_front();
            dsp.card->set_ram(address, v);
            dsp.card->present(0x33, static_cast<std::uint8_t>(v));
            dsp.card->present(0x34, static_cast<std::uint8_t>(v >> 8));
        }
    }
    if (dsp.status32 >= 0 && c.code != 0x04) dsp.card->present(0x32, static_cast<std::uint8_t>(dsp.status32));
}

void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
        ntsim::clock_advance_ms(10);
        if (dsp.status32 >= 0) dsp.card->present(0x32, static_cast<std::uint8_t>(dsp.status32));
        if (VMODEM_Timer_Active) UART_background();
        io_dte_tx_rptr = io_dte_tx_wptr;  // the computer reads everything
        UART_Flush(1);
    }
}

void type(const char* line) {
    for (const char* p = line; *p != 0; ++p) {
        std::uint8_t c = static_cast<std::uint8_t>(*p);
        x_send_mail(AT_MSG_CHAR, TASK_AT, reinterpret_cast<std::uintptr_t>(&c), 0);
    }
}

void start() {
    controller_reset();
    ntsim::kernel_reset();
    nt4::port_reset();
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    nt4::eeprom_image_reset();
    sim::pci_reset();
    BaseAddress = kBase;
    BaseAddressData = kBase + 1;
    BaseAddress2 = kBase + 2;
    BaseAddressIndex = kBase;
    dp_bamil_rd7 = 0xFF;
    x_modem_state = MODEM_IDLE;
    ComAddress = 0x3F8;
    Irq = kLine;
    V16550_IRQ_Number = kLine;
    dsp = Dsp{};
    dsp.card = std::make_unique<sim::DspCard>(kBase, kLine, sim::kRomNewerLater);
    dsp.card->set_recording(false);
    dsp.card->set_line_inputs(1, 0xFF);  // an analog line
    dsp.card->after_command = answer_from_input;
    port_nt4::connect_dsp_interrupt(kLine);
    ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    x_restore_task_table();
    VMODEM_Timer_Active = 1;
    UART_init();
    S[87] = 0;  // no echo
    S[89] = 0;  // no sleep
    tick(2);
}

void stop() {
    dsp.card->after_command = nullptr;
    port_nt4::disconnect_dsp_interrupt();
    dsp.card.reset();
    dsp.answers.clear();
    dp_state = DP_IDLE;
    ntsim::kernel_reset();
}

void enter(std::uint8_t where) {
    switch (where % 8) {
        case 0: break;
        case 1:
            S[131] = 1;
            type("ATDT1\r");
            break;
        case 2: type("ATA\r"); break;
        case 3:
            S[131] = 1;
            S[42] = 0;
            x_modem_originate = 1;
            x_modem_ec = 1;
            dp_state = DP_V90;
            dp_vpcm_state = VpcmState::IDLE;
            vpcm_timer = dp_timer = dp_timer1 = static_cast<std::uint16_t>(x_current_time());
            io_init_pdm();
            break;
        case 4:
            S[38] = 1;
            S[108] = 22;
            S[42] = 1;
            S[107] = 1;
            dp_56k_init();
            break;
        case 5:
            S[106] = 1;
            S[56] = 6;
            if (dp_v8bis_answer()) dp_state = DP_V8BIS_ANSWER;
            break;
        case 6:
            S[106] = 2;
            S[184] = 12;
            v8bis_app_reset();
            dp_state = DP_V8BIS_DTE;
            x_modem_mode = MODE_DATA;
            break;
        case 7:
            S[84] = 0xC1;
            v8_ci_orig();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    start();
    enter(data[0]);
    tick();
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t kind = data[at];
        std::size_t n = data[at + 1];
        at += 2;
        if (kind % 8 == 3) {
            tick(static_cast<int>(n));
            continue;
        }
        if (kind % 8 == 6) {
            if (kind & 0x08)
                dsp.card->polarity_reversal();
            else
                dsp.card->ring();
            at -= 1;  // no length octet
            tick();
            continue;
        }
        if (n > size - at) n = size - at;
        const std::uint8_t* p = data + at;
        at += n;
        switch (kind % 8) {
            case 0:
                for (std::size_t i = 0; i + 1 < n; i += 2) dsp.answers.push_back(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8)));
                break;
            case 1:
                if (n >= 4 && !dsp.read.empty()) {
                    const std::uint16_t address = dsp.read[(p[0] | (p[1] << 8)) % dsp.read.size()];
                    dsp.card->set_ram(address, static_cast<std::uint16_t>(p[2] | (p[3] << 8)));
                }
                break;
            case 2: UART_CommWriteString(p, static_cast<std::uint16_t>(n)); break;
            case 4:
                if (n != 0) dsp.card->receive(std::vector<std::uint8_t>(p, p + n), static_cast<std::uint8_t>(kind & 0xE0));
                break;
            case 5:
                if (n >= 17) {
                    std::array<std::uint8_t, 16> symbols{};
                    std::copy_n(p, 16, symbols.begin());
                    dsp.card->receive_pcm_block(symbols, p[16]);
                }
                break;
            case 7:
                if (n >= 1) dsp.status32 = p[0];
                break;
        }
        tick();
    }
    tick(5);
    stop();
    return 0;
}
