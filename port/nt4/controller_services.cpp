// The services the NT 4.0 port layer gives the modem controller.
#include "port/nt4/controller_services.h"

#include "controller/core/outside.h"
#include "platform/nt/ntkern.h"

std::uint8_t eeprom_buff[EEPROM_SIZE];
std::uint8_t EEPromUpdateFlag;
std::uint32_t QvMsgParam;

std::vector<std::uint32_t>& msg_applet_log() {
    static std::vector<std::uint32_t> log;
    return log;
}

namespace modem {

std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

std::uint8_t read_eeprom(std::uint16_t address) { return address < EEPROM_SIZE ? eeprom_buff[address] : 0; }

void write_eeprom(std::uint16_t address, std::uint8_t value) {
    if (address < EEPROM_SIZE) eeprom_buff[address] = value;
}

void UpdateEEPROM() { EEPromUpdateFlag = 1; }

void LaunchTapiMsgApplet(std::uint32_t message, std::uint32_t /*unused*/) {
    QvMsgParam = message;
    msg_applet_log().push_back(message);
}

}  // namespace modem
