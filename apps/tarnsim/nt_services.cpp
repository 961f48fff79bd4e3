/*
 * Works out which kernel-driver services of a simulated NT machine start at boot and in what
 * order, and supplies registry entries that exist before the drivers run. Planning binds the Win32
 * session first, because the registry calls and path translation after it work on the bound
 * machine. It then applies the pending renames, reads and deletes the start-pending list, loads
 * the group order, and filters and sorts the services. The result is only names and notes;
 * starting the drivers is left to the caller. The import functions and the SERIALCOMM lookup go to
 * the kernel's registry store directly.
 */
#include "apps/tarnsim/nt_services.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"
#include "platform/win32/winreg.h"

namespace tarnsim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kGroupOrder = "SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder";

// Type is tested as a bit, while Start is an ordered number: 0, 1 and 2 start at boot, 3 on
// demand, and 4 is disabled.
constexpr DWORD kKernelDriver = 0x1;
constexpr DWORD kDisabled = 4;
constexpr DWORD kDemand = 3;

// The group order when the machine's registry gives none: the bus
// extenders and the socket enabler's group come before the serial ports'.
const std::vector<std::string> kDefaultGroups = {"System Bus Extender", "SCSI miniport", "port", "Primary disk",
                                                 "SCSI class", "filter", "Base", "PCI Configuration",
                                                 "Extended base"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives an empty string for a missing value, a value of another type and one longer than MAX_PATH
// bytes alike. The buffer is one byte larger than the size passed, so the text ends in a zero even
// when the stored value has none.
std::string query_string(HKEY key, const char* name) {
    char buffer[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
}

// True only for a REG_DWORD. plan_boot() relies on a missing value leaving *value as the caller
// set it.
bool query_dword(HKEY key, const char* name, DWORD* value) {
    DWORD size = sizeof *value;
    DWORD type = 0;
    return RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

std::vector<std::string> group_order() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGroupOrder, 0, KEY_READ, &key) != ERROR_SUCCESS) return kDefaultGroups;
    std::vector<char> data(32768);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const bool ok = RegQueryValueEx(key, "List", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_MULTI_SZ;
    RegCloseKey(key);
    if (!ok) return kDefaultGroups;
    std::vector<std::string> groups;
    // REG_MULTI_SZ is a run of zero-ended strings closed by an empty one. For "Base\0port\0\0" the
    // first pass takes 4 characters and moves at to 5, the second moves it to 10, where the zero
    // ends the loop. The bounds by size cover a list without its closing zeros.
    for (std::size_t at = 0; at < size && data[at] != '\0';) {
        std::string g(&data[at], strnlen(&data[at], size - at));
        at += g.size() + 1;
        groups.push_back(g);
    }
    return groups;
}

// The file is deleted once read, so a name in it counts for one boot. A missing file gives an
// empty list, and the error code keeps a failed removal from throwing.
std::vector<std::string> take_start_pending(const std::string& dir) {
    std::vector<std::string> names;
    const std::string file = dir + "/start-pending";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    std::error_code ec;
    fs::remove(file, ec);
    return names;
}

// start, then group, form the sort key; group is an index into the group order, so a smaller one
// goes earlier.
struct Candidate {
    std::string name;
    DWORD start = 0;
    std::size_t group = 0;
};

}  // namespace

std::string service_image(const std::string& name, const std::string& image_path) {
    std::string image = image_path.empty() ? "System32\\drivers\\" + name + ".sys" : image_path;
    // The prefix has 12 characters, but substr(11) keeps its last backslash as the separator:
    // "\SystemRoot\System32\a.sys" becomes the Windows directory followed by "\System32\a.sys".
    if (lower(image).rfind("\\systemroot\\", 0) == 0) image = std::string(win32sim::windows_dir()) + image.substr(11);
    else if (image.size() < 2 || image[1] != ':') image = std::string(win32sim::windows_dir()) + "\\" + image;
    return win32sim::host_path(image);
}

BootPlan plan_boot(const machine::Folder& folder) {
    BootPlan plan;
    win32sim::Session session;
    session.system = folder.system();
    session.users = folder.users();
    session.drive_c = folder.drive_c();
    session.machine_dir = folder.dir();
    win32sim::session_begin(session);

    // The renames must precede the image check below, since one may put a driver file in place or
    // take it away.
    plan.renames = win32sim::run_pending_file_renames();
    const std::vector<std::string> pending = take_start_pending(folder.dir());
    const std::vector<std::string> groups = group_order();

    HKEY services = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ, &services) != ERROR_SUCCESS) return plan;
    std::vector<Candidate> chosen;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyEx overwrites size with the length of the name, so it is set again for each
        // key.
        DWORD size = sizeof name;
        if (RegEnumKeyEx(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        if (RegOpenKeyEx(services, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        DWORD type = 0;
        DWORD start = kDisabled;
        const bool driver = query_dword(key, "Type", &type) && (type & kKernelDriver) != 0;
        query_dword(key, "Start", &start);
        const std::string group = query_string(key, "Group");
        const std::string image_path = query_string(key, "ImagePath");
        RegCloseKey(key);
        const std::string n = name;
        const bool was_started = std::any_of(pending.begin(), pending.end(),
                                             [&](const std::string& p) { return lower(p) == lower(n); });
        // Start types 0 to 2 pass by themselves and 3 only when the pending list names the
        // service; 4 is out even when listed.
        if (!driver || start == kDisabled || (start >= kDemand && !was_started)) continue;
        std::error_code ec;
        const std::string image = service_image(n, image_path);
        if (image.empty() || !fs::is_regular_file(image, ec)) {
            plan.notes.push_back(n + ": its image file " + (image_path.empty() ? n + ".sys" : image_path) +
                                 " is missing; not started");
            continue;
        }
        std::size_t g = groups.size() + 1;  // no group, or one not listed: after the listed ones
        // The loop does not stop at a match, so the last position of a repeated group counts. With
        // 9 groups the matches are 0 to 8 and the others get 10.
        for (std::size_t k = 0; k < groups.size(); ++k) {
            if (!group.empty() && lower(groups[k]) == lower(group)) g = k;
        }
        chosen.push_back({n, std::min<DWORD>(start, kDemand), g});
    }
    RegCloseKey(services);
    // Stable, so services equal in start type and group keep the order in which the registry
    // listed them.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Candidate& a, const Candidate& b) {
        return a.start != b.start ? a.start < b.start : a.group < b.group;
    });
    for (const Candidate& c : chosen) plan.services.push_back(c.name);
    return plan;
}

bool import_firmware_tree(std::string* error) {
    static constexpr const char* kHardware =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0]\r\n"
        "\"Identifier\"=\"ISA\"\r\n"
        "\"Configuration Data\"=hex(9):01,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\1]\r\n"
        "\"Identifier\"=\"PCI\"\r\n"
        "\"Configuration Data\"=hex(9):05,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n";
    return ntsim::registry().import_text(kHardware, error);
}

bool import_system_serial_ports(std::string* error) {
    // This is the key that serialcomm_port() reads under its kernel name, \Registry\Machine.
    static constexpr const char* kSystemSerialPorts =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
        "\"Serial0\"=\"COM1\"\r\n\"Serial1\"=\"COM2\"\r\n";
    return ntsim::registry().import_text(kSystemSerialPorts, error);
}

std::string serialcomm_port(std::u16string_view value_name) {
    ntsim::RegKey* map = ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM");
    const ntsim::RegValue* v = map == nullptr ? nullptr : map->find_value(value_name);
    std::string name;
    if (v == nullptr) return name;
    // The data is UTF-16, low byte first, and only the low bytes are kept, which is enough for
    // ASCII names. 43 00 4F 00 4D 00 33 00 00 00 gives "COM3": i visits 0, 2, 4 and 6 and stops at
    // the zero at 8.
    for (std::size_t i = 0; i + 1 < v->data.size() && v->data[i] != 0; i += 2) name.push_back(static_cast<char>(v->data[i]));
    return name;
}

}  // namespace tarnsim
