/*
 * Builds ready-made machine folders from fixed registry text and small placeholder driver files.
 * Both create functions follow one path: check the system, let Folder::create write the registry
 * and users, pass the registry once through a RegistryStore, fill drive C, then write hardware.reg
 * beside the registry. The Folder they return already holds the machine's lock.
 * load_hardware_snapshot is the reading side, which adds hardware.reg to a store that already
 * holds the registry. Port names, driver file names and device ids recur in several of the texts
 * and files, so a change to one has to be carried through the others.
 */
#include "platform/machine_setup/bare_machine.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/win32/version_block.h"

namespace fs = std::filesystem;

namespace machine {

namespace {

// A CM_RESOURCE_LIST with one full descriptor (Isa, bus 0) of one port
// range and one interrupt, as export hex.
std::string serial_resources(std::uint32_t port, std::uint32_t irq) {
    // The list comes to 52 bytes: a 20-byte head (three 32-bit values, two 16-bit values and a
    // 32-bit count) and two partial descriptors of 16 bytes each. A partial descriptor is two
    // single bytes, a 16-bit flags field and 12 bytes of data; adding one means raising the count
    // of 2 as well.
    std::vector<std::uint8_t> b;
    auto put32 = [&](std::uint32_t v) {
        // Lowest byte first: 0x3F8 becomes f8,03,00,00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put32(1);  // full descriptors
    put32(1);  // Isa
    put32(0);  // bus
    put16(1);  // version
    put16(1);  // revision
    put32(2);  // partial descriptors
    b.push_back(1);  // port
    b.push_back(1);  // device-exclusive
    put16(1);        // CM_RESOURCE_PORT_IO
    // The start address is 64 bits wide, low half first, so a zero high half follows the port. The
    // length of 8 makes 0x3F8 cover 0x3F8 to 0x3FF.
    put32(port);
    put32(0);
    put32(8);
    b.push_back(2);  // interrupt
    b.push_back(1);
    put16(1);        // latched
    put32(irq);      // level
    put32(irq);      // vector
    // The affinity mask, with every processor bit set.
    put32(0xFFFFFFFF);
    std::ostringstream s;
    s << "hex(8):";
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Two hex digits and the closing NUL need three characters, so four are enough for any
        // byte.
        char text[4];
        std::snprintf(text, sizeof text, "%02x", b[i]);
        s << (i ? "," : "") << text;
    }
    return s.str();
}

// Makes missing parent directories first, with the overload that throws on failure, unlike the
// create_directories calls below that take an error_code. An existing file is replaced, and tail
// follows text directly with no separator.
void write_file(const fs::path& path, const std::string& text, const std::vector<std::uint8_t>& tail = {}) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

std::vector<std::uint8_t> system_version(const std::string& description, const std::string& name) {
    win32sim::VersionStrings v;
    // Each 32-bit half packs two 16-bit numbers: 0x0004 and 0x0000, then 0x0565 (1381) and 0x0001,
    // giving 4.0.1381.1. The build agrees with CurrentBuildNumber in bare_registry_text.
    v.file_version_ms = 0x00040000;
    v.file_version_ls = 0x05650001;
    v.strings = {{"CompanyName", "Windows NT stand-in"},
                 {"FileDescription", description},
                 {"FileVersion", "4.00"},
                 {"InternalName", name},
                 {"ProductName", "Windows NT stand-in"},
                 {"ProductVersion", "4.00"}};
    return win32sim::build_version_block(v);
}

}  // namespace

// Key paths in brackets carry single backslashes, while quoted values need them doubled in the
// export text; hence two in the source for a key and four for a value such as ImagePath. The
// ImagePath entries name the driver files that create_bare_machine writes, so the two lists must
// stay in step.
std::string bare_registry_text(machine::System system) {
    const bool card_services = system == machine::System::Nt4CardServices;
    std::ostringstream r;
    r << "Windows Registry Editor Version 5.00\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
         "\"CurrentVersion\"=\"4.0\"\r\n\"CurrentBuildNumber\"=\"1381\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports]\r\n"
         "\"COM1:\"=\"9600,n,8,1\"\r\n\"COM2:\"=\"9600,n,8,1\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}]\r\n"
         "@=\"Modem\"\r\n\"Class\"=\"Modem\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\r\n"
         "\"GlobalFlag\"=dword:00000000\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\LEGACY_SERIAL\\0000]\r\n"
         "\"Service\"=\"Serial\"\r\n\"DeviceDesc\"=\"Serial\"\r\n\r\n";
    // With card services, two more kernel drivers are registered: CardS starts at boot (Start 0)
    // and Enabler in the system phase (Start 1).
    if (card_services) {
        r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CardS]\r\n"
             "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000000\r\n\"ErrorControl\"=dword:00000001\r\n"
             "\"Group\"=\"System Bus Extender\"\r\n\"ImagePath\"=\"System32\\\\drivers\\\\cards.sys\"\r\n\r\n";
        r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CardS\\Parameters]\r\n"
             "\"Release\"=dword:00000310\r\n\r\n";
        r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Enabler]\r\n"
             "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000001\r\n\"ErrorControl\"=dword:00000001\r\n"
             "\"Group\"=\"System Bus Extender\"\r\n\"ImagePath\"=\"System32\\\\drivers\\\\enabler.sys\"\r\n\r\n";
    }
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System]\r\n"
         "\"MaxSize\"=dword:00080000\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Modem]\r\n"
         "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000003\r\n\"ErrorControl\"=dword:00000001\r\n"
         "\"ImagePath\"=\"System32\\\\drivers\\\\modem.sys\"\r\n\r\n";
    // One digit completes the eight of the dword: 00000004 (disabled) with card services, so that
    // Pcmcia does not run beside CardS, or 00000000 (boot start) without.
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcmcia]\r\n"
         "\"Type\"=dword:00000001\r\n\"Start\"=dword:0000000" << (card_services ? 4 : 0)
      << "\r\n\"ErrorControl\"=dword:00000001\r\n"
         "\"Group\"=\"System Bus Extender\"\r\n\"ImagePath\"=\"System32\\\\drivers\\\\pcmcia.sys\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n"
         "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000001\r\n\"ErrorControl\"=dword:00000000\r\n"
         "\"Group\"=\"Extended base\"\r\n\"ImagePath\"=\"\\\\SystemRoot\\\\System32\\\\drivers\\\\serial.sys\"\r\n\r\n";
    // A header without values still creates the key.
    r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters]\r\n\r\n";
    if (card_services) {
        // Softex Card Services' entry for the card's port.
        r << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0]\r\n"
             "\"PortAddress\"=dword:000002e8\r\n\"Interrupt\"=dword:00000009\r\n\"DosDevices\"=\"COM4\"\r\n\r\n";
    }
    return r.str();
}

// The system makes no difference here: both variants list only the two built-in ports, and the
// COM4 entry of the card services registry has no counterpart in this text.
std::string bare_hardware_text(machine::System) {
    std::ostringstream r;
    r << "Windows Registry Editor Version 5.00\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
         "\"Serial0\"=\"COM1\"\r\n\"Serial1\"=\"COM2\"\r\n\r\n";
    // Serial0 and Serial1 pair with COM1 and COM2 above, at their customary resources: 0x3F8 with
    // interrupt 4 and 0x2F8 with interrupt 3.
    r << "[HKEY_LOCAL_MACHINE\\HARDWARE\\RESOURCEMAP\\OtherDrivers\\Serial]\r\n"
         "\"\\\\Device\\\\Serial0.Raw\"="
      << serial_resources(0x3F8, 4) << "\r\n\"\\\\Device\\\\Serial1.Raw\"=" << serial_resources(0x2F8, 3)
      << "\r\n\r\n";
    return r.str();
}

std::unique_ptr<machine::Folder> create_bare_machine(const std::string& dir, machine::System system,
                                                     std::string* error) {
    // Checked before anything touches the disk. error is written without a null test here, so
    // callers must pass a valid pointer, although Folder::create itself accepts null.
    if (system != machine::System::Nt4 && system != machine::System::Nt4CardServices) {
        *error = "a bare machine runs Windows NT 4.0 (nt4 or nt4cs)";
        return nullptr;
    }
    // The order of users matters: host_program_begin logs on the first one when no --user is
    // given.
    auto folder = machine::Folder::create(dir, system, bare_registry_text(system),
                                          {{"Administrator", true}, {"Fenwick", false}}, error);
    if (!folder) return nullptr;
    // The registry file as the machine itself writes it.
    ntsim::RegistryStore store;
    // Loading also proves that the text above can be imported. The store is local, so the
    // process-wide registry is not touched.
    if (!folder->load_registry(store, error) || !folder->save_registry(store, error)) return nullptr;
    const fs::path c = folder->drive_c();
    const fs::path drivers = c / "WINNT" / "System32" / "drivers";
    std::error_code ec;
    fs::create_directories(drivers, ec);
    // No file is written into INF, so the directory has to be made on its own.
    fs::create_directories(c / "WINNT" / "INF", ec);
    write_file(drivers / "pcmcia.sys", "PC Card bus driver image\n", system_version("PCMCIA Driver", "pcmcia.sys"));
    write_file(drivers / "serial.sys", "serial port driver image\n", system_version("Serial Driver", "serial.sys"));
    write_file(drivers / "modem.sys", "modem filter driver image\n", system_version("Modem Driver", "modem.sys"));
    // These two images get no version block, unlike the three system drivers above.
    if (system == machine::System::Nt4CardServices) {
        write_file(drivers / "cards.sys", "card services image\n");
        write_file(drivers / "enabler.sys", "socket enabler image\n");
    }
    std::ofstream hardware(fs::path(dir) / "hardware.reg", std::ios::binary);
    hardware << bare_hardware_text(system);
    // A failed open leaves the stream in a failed state and the insertion then does nothing, so
    // this one test covers both.
    if (!hardware) {
        *error = "cannot write " + dir + "/hardware.reg";
        return nullptr;
    }
    return folder;
}

// product_name goes into quoted registry values unescaped, so it must not contain a quote or a
// backslash. As in create_bare_machine, error must not be null.
std::unique_ptr<machine::Folder> create_win9x_machine(const std::string& dir, machine::System system,
                                                      const std::string& product_name, std::string* error) {
    const bool se = system == machine::System::Win98SE;
    const bool win95 = system == machine::System::Win95;
    if (system != machine::System::Win95 && system != machine::System::Win98 && !se) {
        *error = "a Windows 95 or 98 machine runs win95, win98 or win98se";
        return nullptr;
    }
    // The key name under Enum\PCI depends on the system: Windows 95 gets vendor and device only,
    // while 98 and 98 SE also get subsystem and revision.
    const std::string pci = win95 ? "VEN_11C1&DEV_0420" : "VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_01";
    std::ostringstream r;
    r << "Windows Registry Editor Version 5.00\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\Inf\\OEM Name]\r\n"
         "\"C:\\\\WINDOWS\\\\INF\\\\OTHER\\\\BrevonZOL44180.INF\"=\"Brevon\"\r\n"
         "\"C:\\\\WINDOWS\\\\INF\\\\OTHER\\\\MakerOTHER.INF\"=\"Maker\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Modem\\0000]\r\n"
         "\"DriverDesc\"=\"Standard Modem\"\r\n\"AttachedTo\"=\"COM2\"\r\n\r\n";
    // COM3 ties the card together: it appears here as AttachedTo, in the Enum key as PORTNAME and
    // in hardware.reg under SERIALCOMM.
    r << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Modem\\0001]\r\n"
         "\"DriverDesc\"=\"" << product_name << "\"\r\n\"AttachedTo\"=\"COM3\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Modem\\0001\\Init]\r\n"
         "\"1\"=\"AT<cr>\"\r\n\r\n";
    // The entry repeats the card's bus position, BUS_00&DEV_0B&FUNC_00, as part of the value name,
    // with the backslashes doubled. Its id carries the subsystem but no revision on all three
    // systems, so it differs from the Enum key name.
    r << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ASD\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}]\r\n"
         "\"PCI\\\\VEN_11C1&DEV_0420&SUBSYS_0027115D\\\\BUS_00&DEV_0B&FUNC_00\"=hex:01,00,00,00\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\" << pci << "\\BUS_00&DEV_0B&FUNC_00]\r\n"
         "\"Class\"=\"Modem\"\r\n\"PORTNAME\"=\"COM3\"\r\n\"DeviceDesc\"=\"" << product_name << "\"\r\n\r\n";
    r << "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\" << pci << "\\BUS_00&DEV_0B&FUNC_00\\Bindings]\r\n\r\n";
    // A second PCI device of class System, without PORTNAME, so code walking Enum\PCI has to tell
    // the card from other devices.
    r << "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\VEN_8086&DEV_7110\\BUS_00&DEV_07&FUNC_00]\r\n"
         "\"Class\"=\"System\"\r\n\r\n";
    auto folder = machine::Folder::create(dir, system, r.str(), {{"Owner", true}}, error);
    if (!folder) return nullptr;
    ntsim::RegistryStore store;
    if (!folder->load_registry(store, error) || !folder->save_registry(store, error)) return nullptr;
    const fs::path w = fs::path(folder->drive_c()) / "WINDOWS";
    std::error_code ec;
    fs::create_directories(w / "SYSTEM", ec);
    fs::create_directories(w / "INF" / "OTHER", ec);
    // 98 SE gets two INF files and a .sys driver; the other branch serves both 95 and 98 with one
    // INF file and three .vxd files.
    if (se) {
        write_file(w / "INF" / "OTHER" / "Brevonzol551bb.inf", "[Version]\n");
        write_file(w / "INF" / "OTHER" / "Brevonzol551bc.inf", "[Version]\n");
        write_file(w / "SYSTEM" / "tarnwdm3.sys", "modem driver image\n");
    } else {
        write_file(w / "INF" / "OTHER" / "BrevonZOL44180.INF", "[Version]\n");
        for (const char* vxd : {"zolm4418.vxd", "zolp4418.vxd", "zolc4418.vxd"})
            write_file(w / "SYSTEM" / vxd, "virtual device driver image\n");
    }
    write_file(w / "SYSTEM" / "serial.vxd", "serial port driver image\n");
    std::ofstream hardware(fs::path(dir) / "hardware.reg", std::ios::binary);
    // Value names equal the port names here, unlike the Serial0 and Serial1 of the NT text, and no
    // resource map is written.
    hardware << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
                "\"COM1\"=\"COM1\"\r\n\"COM2\"=\"COM2\"\r\n\"COM3\"=\"COM3\"\r\n\r\n";
    if (!hardware) {
        *error = "cannot write " + dir + "/hardware.reg";
        return nullptr;
    }
    return folder;
}

// Call it after Folder::load_registry, which resets the store and would wipe the snapshot.
bool load_hardware_snapshot(const machine::Folder& folder, ntsim::RegistryStore& store, std::string* error) {
    std::error_code ec;
    const std::string file = folder.dir() + "/hardware.reg";
    // A machine without the file is valid: the store stays as it is and the result is success.
    if (!fs::exists(file, ec)) return true;
    return store.import_file(file, error);
}

}  // namespace machine
