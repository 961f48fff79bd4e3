// Creates a bare Windows NT 4.0 machine folder for the programs:
//   kelmset_bare_machine DIR [nt4|nt4cs]
#include <iostream>

#include "tools/config/bare_machine.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: kelmset_bare_machine DIR [nt4|nt4cs]\n";
        return 2;
    }
    machine::System system = machine::System::Nt4;
    if (argc == 3 && !machine::parse_system(argv[2], &system)) {
        std::cerr << "kelmset_bare_machine: unknown system " << argv[2] << "\n";
        return 2;
    }
    std::string error;
    if (!kelmset::create_bare_machine(argv[1], system, &error)) {
        std::cerr << "kelmset_bare_machine: " << error << "\n";
        return 1;
    }
    return 0;
}
