// The installation medium's modem INF: the input is the text of
// zol4418s.inf on the medium. kelmset reads it as it installs (the medium
// checked for the service section, the modem class instance, the Unimodem
// device-specific key and the driver's service from their sections), then
// the SetupAPI stand-in opens it again and installs every section the text
// names into a key of its own (AddReg and DelReg lines of every type and
// flag, %strings%, quoted fields).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/programs.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/winreg.h"
#include "tools/config/kelmset.h"

namespace {

// The names of the "[name]" lines of the text, at most 32.
std::vector<std::string> section_names(const std::string& text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (names.size() < 32 && (at = text.find('[', at)) != std::string::npos) {
        std::size_t close = text.find_first_of("]\n", at);
        if (close == std::string::npos) break;
        if (text[close] == ']') names.push_back(text.substr(at + 1, close - at - 1));
        at = close;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_medium_file("zol4418s.inf", data, size);
    fuzz::begin_program("D:\\KELMSET.EXE");
    kelmset::RegisterResources();
    kelmset::reset();

    kelmset::CResourcesDlg dlg;
    dlg.m_attached_port = "COM3";
    kelmset::CheckMedium(dlg, false);
    kelmset::InstallModemClassKey(dlg);
    kelmset::InstallUnimodemDeviceSpecific(dlg);
    kelmset::InstallDriverService(dlg);

    UINT error_line = 0;
    HINF inf = SetupOpenInfFile("D:\\zol4418s.inf", nullptr, INF_STYLE_WIN4, &error_line);
    if (inf == INVALID_HANDLE_VALUE) return 0;
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\InfFuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        __builtin_trap();
    for (const std::string& name : section_names(std::string(reinterpret_cast<const char*>(data), size))) {
        INFCONTEXT context{};
        SetupFindFirstLine(inf, name.c_str(), nullptr, &context);
        SetupFindFirstLine(inf, name.c_str(), "AddReg", &context);
        SetupInstallFromInfSection(nullptr, inf, name.c_str(), SPINST_REGISTRY, key, nullptr, 0, nullptr, nullptr,
                                   nullptr, nullptr);
    }
    RegCloseKey(key);
    SetupCloseInfFile(inf);
    return 0;
}
