// V.80 synchronous access: frames and transparent octets from the line and
// the computer's in-band EM sequences, framed or transparent sub-mode and
// with or without the FCS option as the first octet says.
#include <cstddef>
#include <cstdint>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/v80.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::start_controller();
    modem::V80_Options[1] = (data[0] & 1) ? 99 : 0;
    modem::V80_Options[4] = (data[0] & 2) ? 1 : 0;
    modem::x_modem_state = modem::MODEM_ON_LINE;
    modem::x_line_rate = 16;
    modem::x_line_rate_tx = 16;
    modem::S[56] = 8;
    modem::x_send_mail(modem::IO_MSG_CONNECT, modem::TASK_IO, 0, 0);
    fuzz::tick(3);  // the computer reads CONNECT: V.80 starts
    fuzz::feed_records(data + 1, size - 1);
    return 0;
}
