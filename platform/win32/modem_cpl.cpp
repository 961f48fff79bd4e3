// The Modems control panel ("control.exe modem.cpl") as a user works it who
// follows the configuration program's instructions: "Don't detect my
// modem", "Have Disk" on the NT4 folder of the installation medium, and the
// COM port the configuration program showed. It adds one instance of the
// modem class filled from the disk's INF ("settings"), attached to that
// port, and copies the disk's drivers into the system folder, as the INF's
// file section would. Removing modems is the uninstaller's instruction.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/session.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/stand_in.h"

namespace fs = std::filesystem;

namespace win32sim {

namespace {

constexpr const char* kModemClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// Files of a folder on a mapped drive ending in the given suffix, by name.
std::vector<std::string> files_with(const std::string& windows_dir, const std::string& suffix) {
    std::vector<std::string> names;
    std::string host = host_path(windows_dir);
    std::error_code ec;
    if (host.empty() || !fs::is_directory(host, ec)) return names;
    for (const auto& entry : fs::directory_iterator(host, ec)) {
        std::string name = entry.path().filename().string();
        if (lower(name).size() > suffix.size() && lower(name).ends_with(suffix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The port the configuration program registered: the last SERIALCOMM value
// that the stock serial driver did not write.
std::string chosen_port() {
    HKEY key = nullptr;
    std::string port;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return port;
    for (DWORD i = 0;; ++i) {
        char name[256];
        char data[64] = {};
        DWORD cch = sizeof name, size = sizeof data - 1, type = 0;
        if (RegEnumValue(key, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
            break;
        if (type == REG_SZ && lower(name).rfind("serial", 0) != 0) port = data;
    }
    RegCloseKey(key);
    return port;
}

}  // namespace

void modem_cpl_add_modem() {
    std::vector<std::string> infs = files_with("D:\\NT4", ".inf");
    std::string port = chosen_port();
    if (infs.empty() || port.empty()) return;  // the user closes the panel
    HINF inf = SetupOpenInfFile(("D:\\NT4\\" + infs.front()).c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return;
    HKEY cls = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kModemClass, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &cls, nullptr) ==
        ERROR_SUCCESS) {
        for (int n = 0; n < 10000; ++n) {
            char digits[8];
            std::snprintf(digits, sizeof digits, "%04d", n);
            HKEY instance = nullptr;
            DWORD disposition = 0;
            if (RegCreateKeyEx(cls, digits, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance, &disposition) !=
                ERROR_SUCCESS)
                break;
            if (disposition == REG_OPENED_EXISTING_KEY) {
                RegCloseKey(instance);
                continue;
            }
            SetupInstallFromInfSection(nullptr, inf, "settings", SPINST_REGISTRY, instance, nullptr, 0, nullptr,
                                       nullptr, nullptr, nullptr);
            RegSetValueEx(instance, "AttachedTo", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                          static_cast<DWORD>(port.size() + 1));
            RegCloseKey(instance);
            break;
        }
        RegCloseKey(cls);
    }
    SetupCloseInfFile(inf);
    for (const std::string& driver : files_with("D:\\NT4", ".sys"))
        CopyFile(("D:\\NT4\\" + driver).c_str(), (std::string(windows_dir()) + "\\System32\\" + driver).c_str(),
                 FALSE);
}

void modem_cpl_remove_modems(const std::string& description_prefix) {
    HKEY cls = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kModemClass, 0, KEY_ALL_ACCESS, &cls) != ERROR_SUCCESS) return;
    std::vector<std::string> chosen;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD cch = sizeof name;
        if (RegEnumKeyEx(cls, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY instance = nullptr;
        if (RegOpenKeyEx(cls, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
        char desc[256] = {};
        DWORD size = sizeof desc - 1;
        if (RegQueryValueEx(instance, "DriverDesc", nullptr, nullptr, reinterpret_cast<BYTE*>(desc), &size) ==
                ERROR_SUCCESS &&
            std::string(desc).rfind(description_prefix, 0) == 0)
            chosen.emplace_back(name);
        RegCloseKey(instance);
    }
    // Each chosen modem goes with its subkeys, however deep.
    for (const std::string& name : chosen) SHDeleteKey(cls, name.c_str());
    RegCloseKey(cls);
}

}  // namespace win32sim
