// Fax class 1 from the line: HDLC frames under +FRH and data under +FRM
// (the first octet chooses), with the computer writing as well.
#include <cstddef>
#include <cstdint>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/fax_data.h"
#include "controller/datalink/io_task.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::start_controller();
    modem::x_modem_mode = 1;
    modem::x_modem_state = modem::MODEM_ON_LINE;
    modem::x_fax_state = (data[0] & 1) ? modem::FAX_OP_FRM : modem::FAX_OP_FRH;
    modem::x_fax_rate = modem::x_line_rate = (data[0] & 1) ? 8 : 2;
    modem::x_send_mail(modem::IO_MSG_CONNECT, modem::TASK_IO, 0, 0);
    fuzz::feed_records(data + 1, size - 1);
    return 0;
}
