// MNP link frames from the line: octet-framed (SYN DLE STX ... DLE ETX CRC)
// as plain octets and, after a switch to service class 3, HDLC frames, with
// the computer writing as well; the modem answers or originates as the first
// octet says, with or without MNP 5.
#include <cstddef>
#include <cstdint>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::start_controller();
    modem::x_modem_state = modem::MODEM_ON_LINE;
    modem::x_modem_originate = data[0] & 1;
    modem::x_line_rate = 8;
    modem::S[56] = (data[0] & 2) ? 4 : 2;
    modem::S[57] = (data[0] >> 2) & 1;
    modem::x_send_mail(modem::IO_MSG_CONNECT, modem::TASK_IO, 0, 0);
    fuzz::feed_records(data + 1, size - 1);
    return 0;
}
