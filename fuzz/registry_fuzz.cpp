// Registry export text: whatever the import accepts must export to a text
// that imports again to the same registry (import, export, import, export
// gives the same text twice).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/nt/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    std::string error;
    if (!store.import_text(std::string_view(reinterpret_cast<const char*>(data), size), &error)) return 0;
    const std::string first = store.export_text();
    store.reset();
    if (!store.import_text(first, &error)) {
        std::fprintf(stderr, "the export does not import again: %s\n%s\n", error.c_str(), first.c_str());
        __builtin_trap();
    }
    const std::string second = store.export_text();
    if (second != first) {
        std::fprintf(stderr, "the round trip changed the text:\n%s\n--- became ---\n%s\n", first.c_str(),
                     second.c_str());
        __builtin_trap();
    }
    return 0;
}
