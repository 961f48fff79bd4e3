// Caller-ID messages from the line as the DSP's V.23 or Bell 202 receiver
// delivers them, in the format (Japan's or the others') the first octet
// chooses.
#include <cstddef>
#include <cstdint>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::start_controller();
    // Japan's message format or the others'.
    modem::S[127] = static_cast<std::uint8_t>((modem::S[127] & 0xF0) | (data[0] & 1));
    modem::x_send_mail(modem::IO_MSG_CALLER_ID, modem::TASK_IO, 0, 0);
    fuzz::feed_records(data + 1, size - 1);
    return 0;
}
