// Creates a machine folder for the programs:
//   kelmset_bare_machine DIR [nt4|nt4cs]           bare Windows NT 4.0
//   kelmset_bare_machine DIR win95|win98|win98se PRODUCT
//                                                   the card of PRODUCT installed
#include <iostream>

#include "platform/machine_setup/bare_machine.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: kelmset_bare_machine DIR [nt4|nt4cs | win95|win98|win98se PRODUCT]\n";
        return 2;
    }
    machine::System system = machine::System::Nt4;
    if (argc == 3 && !machine::parse_system(argv[2], &system)) {
        std::cerr << "kelmset_bare_machine: unknown system " << argv[2] << "\n";
        return 2;
    }
    std::string error;
    const bool win9x = system == machine::System::Win95 || system == machine::System::Win98 ||
                       system == machine::System::Win98SE;
    if (win9x ? !machine::create_win9x_machine(argv[1], system, argc == 4 ? argv[3] : "Brevon CardBus Modem 56OR", &error)
              : !machine::create_bare_machine(argv[1], system, &error)) {
        std::cerr << "kelmset_bare_machine: " << error << "\n";
        return 1;
    }
    return 0;
}
