// Feeds command lines to the modem controller's at task and prints what the
// computer would receive, with control bytes shown as \r, \n or \xNN.
//
//   atline 'ATQ9' 'AT'
#include <cstdint>
#include <cstdio>
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/datalink/io_task.h"

namespace {

std::string g_received;

// Stands in for the io task: keeps the text sent to the computer.
std::uint32_t capture_io(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2) {
    if (message == modem::IO_MSG_TEXT && p1 != 0) {
        g_received.append(reinterpret_cast<const char*>(p1), static_cast<std::uint16_t>(p2));
    }
    return 0;
}

void print_escaped(const std::string& bytes) {
    for (unsigned char c : bytes) {
        if (c == '\r') std::fputs("\\r", stdout);
        else if (c == '\n') std::fputs("\\n", stdout);
        else if (c >= 0x20 && c < 0x7F) std::putchar(c);
        else std::printf("\\x%02X", c);
    }
    std::putchar('\n');
}

}  // namespace

int main(int argc, char** argv) {
    modem::x_task_table[modem::TASK_IO] = capture_io;
    // The card's identifiers, as resource discovery hands them over.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    modem::UART_init();
    g_received.clear();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s 'AT...' ['AT...' ...]\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string line = std::string(argv[i]) + "\r";
        for (char c : line) {
            std::uint8_t byte = static_cast<std::uint8_t>(c);
            modem::x_send_mail(modem::AT_MSG_CHAR, modem::TASK_AT, reinterpret_cast<std::uintptr_t>(&byte), 0);
        }
        print_escaped(g_received);
        g_received.clear();
    }
    return 0;
}
