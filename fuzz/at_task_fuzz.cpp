// AT command lines typed to the at task, one character per message, with
// the real io task reporting and the data pump stubbed.
#include <cstddef>
#include <cstdint>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::start_controller();
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = data[i];
        modem::x_send_mail(modem::AT_MSG_CHAR, modem::TASK_AT, reinterpret_cast<std::uintptr_t>(&c), 1);
        if (c == '\r') fuzz::tick();
    }
    fuzz::tick(2);
    return 0;
}
