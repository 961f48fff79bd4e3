// The NT 4.0 port layer's modem glue on the kernel stand-in: the 10 ms
// modem timer and its pass, sleep and wake through the wake-up thread, the
// registry-writer thread, the two UART register routines and release.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/uart16550.h"
#include "controller/datalink/v16550.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "sim/irq.h"
#include "tests/rig/modem_driver.h"
#include "tests/rig/rig.h"

namespace {

constexpr char16_t kClassKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000";

// The modem as installation leaves it: its class instance key, without an
// image yet.
constexpr char kInstalled[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
    "\"DriverDesc\"=\"RU Riv Oduza\"\r\n"
    "\"AttachedTo\"=\"COM3\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country]\r\n\r\n";

struct Pass {
    KIRQL irql;
    ULONGLONG ms;
};
std::vector<Pass> g_passes;

BOOLEAN count_pass(PVOID) {
    g_passes.push_back(Pass{KeGetCurrentIrql(), KeQueryInterruptTime() / 10000});
    return TRUE;
}

class ModemTimer : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        ntsim::clock_set_read_quantum(0);
        ntsim::registry().reset();
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(kInstalled, &error)) << error;
        g_passes.clear();
        nt4::set_serial_isr(count_pass);
    }
    void TearDown() override {
        driver.stop();
        EXPECT_EQ(ntsim::pool_outstanding(), 0u);
        ntsim::clock_set_read_quantum(1);
        rig::ControllerTest::TearDown();
    }

    // The class key found, then the driver started as DriverEntry does.
    void start() {
        ASSERT_TRUE(rig::find_class_key());
        driver.start();
    }

    std::vector<std::uint8_t> stored_image() {
        ntsim::RegKey* key = ntsim::registry().find(kClassKey);
        if (key == nullptr) return {};
        const ntsim::RegValue* v = key->find_value(u"ModemEEPROM");
        if (v == nullptr) return {};
        return v->data;
    }

    rig::ModemDriver driver;
};

TEST_F(ModemTimer, OneSecondIsExactlyOneHundredPassesAtDispatchLevel) {
    start();
    ntsim::clock_advance_ms(1000);
    ASSERT_EQ(g_passes.size(), 100u);
    EXPECT_EQ(g_passes.front().ms, 1010u);
    EXPECT_EQ(g_passes.back().ms, 2000u);
    for (const Pass& p : g_passes) EXPECT_EQ(p.irql, DISPATCH_LEVEL);
    EXPECT_EQ(InBackground.load(), 0u);
}

BOOLEAN inline_pass(PVOID extension) {
    count_pass(extension);
    // The serial write path on one processor runs a pass inline; inside a
    // pass that second one returns at once.
    DudadCustomDpcRoutine(nullptr, nullptr, extension, nullptr);
    return TRUE;
}

TEST_F(ModemTimer, PassRequestedWhileOneRunsReturnsAtOnce) {
    start();
    nt4::set_serial_isr(inline_pass);
    ntsim::clock_advance_ms(10);
    EXPECT_EQ(g_passes.size(), 1u);
    InBackground = 0;
    DudadCustomDpcRoutine(nullptr, nullptr, &driver.fields(), nullptr);
    EXPECT_EQ(g_passes.size(), 2u) << "with the extension in the first system argument";
}

TEST_F(ModemTimer, SleepStopsTheTimerAndFiveWakeUpsSetItOnceThroughTheThread) {
    start();
    ntsim::clock_advance_ms(20);
    modem::x_wakeup();
    ntsim::run_due();
    EXPECT_EQ(KeReadStateSemaphore(&driver.fields().WakeupSemaphore), 0) << "a wake-up while the timer runs does nothing";

    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::x_sleep_mode();
    KeLowerIrql(old);
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0u);
    const std::size_t passes = g_passes.size();
    ntsim::clock_advance_ms(500);
    EXPECT_EQ(g_passes.size(), passes) << "asleep: no pass";

    old = KeRaiseIrqlToDpcLevel();
    for (int i = 0; i < 5; ++i) modem::x_wakeup();
    KeLowerIrql(old);  // the wake-up DPC runs once
    EXPECT_EQ(KeReadStateSemaphore(&driver.fields().WakeupSemaphore), 1);
    EXPECT_EQ(WakeupDpcFlag.load(), 1u);
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0u) << "only the wake-up thread sets the timer";
    ntsim::run_due();
    EXPECT_EQ(VMODEM_Timer_Active.load(), 1u);
    EXPECT_EQ(WakeupDpcFlag.load(), 0u);
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(g_passes.size(), passes + 10);

    // A second cycle works as the first (no wake-up is left stuck).
    modem::x_sleep_mode();
    modem::x_wakeup();
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(g_passes.size(), passes + 20);
}

BOOLEAN ring_isr(PKINTERRUPT, PVOID) {
    sim::irq_set(11, false);
    modem::x_wakeup();  // as the DSP service does on a ring
    return TRUE;
}

TEST_F(ModemTimer, RingInterruptWakesTheSleepingModem) {
    start();
    modem::x_sleep_mode();
    KIRQL irql;
    KAFFINITY affinity;
    ULONG vector = HalGetInterruptVector(Isa, 0, 11, 11, &irql, &affinity);
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&interrupt, ring_isr, nullptr, nullptr, vector, irql, irql, Latched, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    sim::irq_set(11, true);
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(VMODEM_Timer_Active.load(), 1u);
    EXPECT_GE(g_passes.size(), 9u);
    IoDisconnectInterrupt(interrupt);
}

TEST_F(ModemTimer, WakeUpBeforeTheDriverIsSetUpIsHarmless) {
    modem::x_sleep_mode();
    modem::x_wakeup();  // an early interrupt: no extension yet
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0u);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
    VMODEM_Timer_Active = 1;
}

TEST_F(ModemTimer, ImageAskedForFromTheTickIsWrittenOnceByTheWriterThread) {
    start();
    EXPECT_TRUE(stored_image().empty());
    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::write_eeprom(10, 0x11);
    modem::UpdateEEPROM();
    modem::write_eeprom(10, 0x22);
    modem::write_eeprom(749, 0x33);
    modem::UpdateEEPROM();
    KeLowerIrql(old);
    EXPECT_EQ(KeReadStateSemaphore(&driver.fields().WriterSemaphore), 1) << "one release per pending job";
    EXPECT_TRUE(stored_image().empty()) << "nothing is written at dispatch level";
    ntsim::run_due();
    std::vector<std::uint8_t> image = stored_image();
    ASSERT_EQ(image.size(), 750u) << "the first write creates the whole value";
    EXPECT_EQ(image[10], 0x22);
    EXPECT_EQ(image[749], 0x33);
    EXPECT_EQ(EEPromUpdateFlag.load(), 0u);
}

TEST_F(ModemTimer, ImageAskedForWhileTheControllerStartsIsWrittenOnceTheWriterRuns) {
    ASSERT_TRUE(rig::find_class_key());
    SetUpEEPROM(driver.device(), nullptr);
    modem::write_eeprom(7, 0x77);
    modem::UpdateEEPROM();  // from the controller's start, before the writer exists
    modem::UpdateEEPROM();
    EXPECT_TRUE(ntsim::bug_checks().empty()) << "no release of a semaphore not yet set up";
    driver.start_timer();
    ntsim::run_due();
    ASSERT_EQ(stored_image().size(), 750u);
    EXPECT_EQ(stored_image()[7], 0x77);
    EXPECT_EQ(EEPromUpdateFlag.load(), 0u);
}

TEST_F(ModemTimer, FailedImageWriteStaysPendingForTheNextJob) {
    start();
    const std::u16string missing =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\Gone\\0000";
    std::memcpy(DudadRegistryPath, missing.c_str(), (missing.size() + 1) * 2);
    modem::write_eeprom(5, 0x55);
    modem::UpdateEEPROM();
    ntsim::run_due();
    EXPECT_EQ(EEPromUpdateFlag.load(), 1u) << "the parent key is missing: the write failed";
    std::memcpy(DudadRegistryPath, kClassKey, sizeof kClassKey);
    UpdateCountryParms();  // any job writes the pending copy too
    ntsim::run_due();
    EXPECT_EQ(EEPromUpdateFlag.load(), 0u);
    ASSERT_EQ(stored_image().size(), 750u);
    EXPECT_EQ(stored_image()[5], 0x55);
}

TEST_F(ModemTimer, FailedImageWriteIsTriedAgainByTheNextImageRequest) {
    start();
    const std::u16string missing =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\Gone\\0000";
    std::memcpy(DudadRegistryPath, missing.c_str(), (missing.size() + 1) * 2);
    for (int i = 0; i < 2; ++i) {  // AT&W twice while the key is gone
        modem::write_eeprom(5, static_cast<std::uint8_t>(0x50 + i));
        modem::UpdateEEPROM();
        ntsim::run_due();
    }
    EXPECT_EQ(nt4::eeprom_write_failures(), 2u) << "the second request was tried too";
    std::memcpy(DudadRegistryPath, kClassKey, sizeof kClassKey);
    KIRQL old = KeRaiseIrqlToDpcLevel();  // AT&W again, from the tick
    modem::write_eeprom(5, 0x66);
    modem::UpdateEEPROM();
    KeLowerIrql(old);
    ntsim::run_due();
    EXPECT_EQ(EEPromUpdateFlag.load(), 0u);
    ASSERT_EQ(stored_image().size(), 750u) << "an image request alone saves it";
    EXPECT_EQ(stored_image()[5], 0x66);
}

TEST_F(ModemTimer, UnloadWritesThePendingImageAfterStoppingTheThreads) {
    start();
    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::write_eeprom(0, 25);
    modem::write_eeprom(3, 0x44);
    modem::UpdateEEPROM();
    KeLowerIrql(old);
    driver.stop();  // the writer never ran the job
    std::vector<std::uint8_t> image = stored_image();
    ASSERT_EQ(image.size(), 750u);
    EXPECT_EQ(image[3], 0x44);
    EXPECT_EQ(PtrTempRegistryEEProm, nullptr);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
    EXPECT_EQ(ntsim::pool_outstanding(), 0u);

    modem::write_eeprom(3, 0x99);
    modem::UpdateEEPROM();  // after release: nothing to write with, nothing done
    EXPECT_EQ(stored_image()[3], 0x44);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

// Neither thread could be created: no wake-up is ever queued (the modem
// sleeps until the timer is set again explicitly), the writer's jobs are
// flagged and never done, and the unload writes the pending image without
// waiting for a thread.
TEST_F(ModemTimer, WithoutItsThreadsTheModemStaysAsleepAndTheImageWaitsForTheUnload) {
    ntsim::thread_creation_results({STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES});
    start();
    EXPECT_EQ(driver.fields().WakeupThread, nullptr);
    EXPECT_EQ(driver.fields().WriterThread, nullptr);
    ntsim::clock_advance_ms(20);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::x_sleep_mode();
    modem::write_eeprom(3, 0x55);
    modem::UpdateEEPROM();
    modem::x_wakeup();
    KeLowerIrql(old);
    const std::size_t passes = g_passes.size();
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(g_passes.size(), passes) << "asleep: no thread to set the timer";
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0u);
    EXPECT_EQ(EEPromUpdateFlag.load(), 1u) << "flagged, not written";
    EXPECT_TRUE(stored_image().empty());
    driver.stop();
    ASSERT_EQ(stored_image().size(), 750u) << "written at the unload";
    EXPECT_EQ(stored_image()[3], 0x55);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

TEST_F(ModemTimer, CountryReloadMetByARunningPassIsDoneOnceThePassEnds) {
    start();
    modem::S[7] = 99;
    InBackground = 1;  // a pass runs on another processor
    UpdateCountryParms();
    ntsim::run_due();
    EXPECT_EQ(modem::S[7], 99) << "not in the middle of a pass";
    InBackground = 0;
    ntsim::clock_advance_ms(30);
    EXPECT_NE(modem::S[7], 99) << "the job was kept, and the thread woken for it";
    EXPECT_EQ(CIDFlag.load(), 0u);
}

bool g_sleep_in_next_pass = false;

BOOLEAN sleep_in_pass(PVOID) {
    if (g_sleep_in_next_pass) {
        g_sleep_in_next_pass = false;
        modem::x_sleep_mode();  // the controller idles at once
    }
    return TRUE;
}

TEST_F(ModemTimer, AWakeUpRacedByASleepNeverLeavesTheTimerStoppedButFlaggedActive) {
    start();
    nt4::set_serial_isr(sleep_in_pass);
    int raced = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        modem::x_sleep_mode();
        g_sleep_in_next_pass = true;
        ntsim::set_preemption(true, seed);
        modem::x_wakeup();
        ntsim::run_due();  // the wake-up thread, pre-empted by the tick where the draw says
        ntsim::set_preemption(false, 0);
        raced += !g_sleep_in_next_pass;
        const bool active = VMODEM_Timer_Active.load() != 0;
        const bool set = driver.fields().ModemTimer.Header.Inserted != 0;
        ASSERT_TRUE(!active || set) << "seed " << seed << ": no wake-up would ever start the timer again";
    }
    EXPECT_GT(raced, 0) << "some draw let the tick in while the thread set the timer";
    g_sleep_in_next_pass = false;
    nt4::set_serial_isr(count_pass);
}

// A job the next tick asks of the writer thread (as the controller does from
// its pass), once.
std::function<void()> g_tick_job;

BOOLEAN run_tick_job(PVOID) {
    if (g_tick_job) {
        std::function<void()> job = std::move(g_tick_job);
        g_tick_job = nullptr;
        job();
    }
    return TRUE;
}

// The writer thread works on one job while the tick, pre-empting it where the
// seed says, asks for the same kind of job again: the second request is done
// too, with its own data, never swallowed by the end of the first (each job
// flag is taken before its job).
TEST_F(ModemTimer, AJobAskedForByTheTickWhileTheWriterWorksOnOneIsNotLost) {
    struct Case {
        const char* name;
        std::function<void(std::uint8_t)> ask;     // at dispatch level, as the controller asks
        std::function<bool(std::uint8_t, std::uint8_t)> done;  // both requests' data stored
    };
    const auto par = [](const char16_t* name) -> const ntsim::RegValue* {
        ntsim::RegKey* key = ntsim::registry().find(u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\19");
        return key == nullptr ? nullptr : key->find_value(name);
    };
    const Case cases[] = {
        {"country overrides",
         [](std::uint8_t v) { modem::WriteParmToRegistry(0, v & 1 ? 1 : 2, &v); },
         [&par](std::uint8_t first, std::uint8_t second) {
             const ntsim::RegValue* a = par(u"PAR_01");
             const ntsim::RegValue* b = par(u"PAR_02");
             return a != nullptr && b != nullptr && a->data == std::vector<std::uint8_t>{first} &&
                    b->data == std::vector<std::uint8_t>{second};
         }},
        {"country reload",
         [](std::uint8_t v) {
             modem::S[7] = v;  // the reload puts the country's value back
             UpdateCountryParms();
         },
         [](std::uint8_t, std::uint8_t second) { return modem::S[7] != second; }},
        {"EEPROM image",
         [](std::uint8_t v) {
             modem::write_eeprom(10, v);
             modem::UpdateEEPROM();
         },
         [this](std::uint8_t, std::uint8_t second) {
             const std::vector<std::uint8_t> image = stored_image();
             return image.size() == 750u && image[10] == second;
         }},
    };
    start();
    modem::S[137] = 25;
    nt4::set_serial_isr(run_tick_job);
    for (const Case& c : cases) {
        int raced = 0;
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            const auto first = static_cast<std::uint8_t>(2 * seed + 1);  // odd: PAR_01
            const auto second = static_cast<std::uint8_t>(2 * seed + 100);
            KIRQL old = KeRaiseIrqlToDpcLevel();
            c.ask(first);
            KeLowerIrql(old);
            g_tick_job = [&c, second] { c.ask(second); };
            ntsim::set_preemption(true, seed);
            ntsim::run_due();  // the writer, pre-empted by the tick where the draw says
            ntsim::set_preemption(false, 0);
            raced += !g_tick_job;
            g_tick_job = nullptr;
            ntsim::clock_advance_ms(30);
            ntsim::run_due();
            ASSERT_TRUE(c.done(first, second)) << c.name << ", seed " << seed;
        }
        EXPECT_GT(raced, 0) << c.name << ": some draw let the tick in while the writer worked";
    }
    nt4::set_serial_isr(count_pass);
}

TEST_F(ModemTimer, CountryReloadRunsTheOptionsOnTheWriterThreadOutOfThePassesWay) {
    start();
    modem::S[7] = 99;
    UpdateCountryParms();
    EXPECT_EQ(CIDFlag.load(), 1u);
    ntsim::run_due();
    EXPECT_EQ(CIDFlag.load(), 0u);
    EXPECT_NE(modem::S[7], 99) << "factory options applied again";
    EXPECT_EQ(InBackground.load(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ModemTimer, UartRegisterRoutinesFollowTheIndexMap) {
    namespace uart = modem::uart;
    EXPECT_EQ(READ_UART_REG(uart::LSR), modem::V16550_Read_LSR());
    EXPECT_EQ(READ_UART_REG(uart::MSR), modem::V16550_Read_MSR());
    const std::uint8_t lsr = modem::registers[modem::UART_LSR];
    const std::uint8_t msr = modem::registers[modem::UART_MSR];
    WRITE_UART_REG(uart::LSR, 0xFF);  // the status registers are read-only
    WRITE_UART_REG(uart::MSR, 0xFF);
    EXPECT_EQ(modem::registers[modem::UART_LSR], lsr);
    EXPECT_EQ(modem::registers[modem::UART_MSR], msr);
    WRITE_UART_REG(uart::LCR, uart::LCR_DATA_8);
    EXPECT_EQ(READ_UART_REG(uart::LCR), uart::LCR_DATA_8);
    WRITE_UART_REG(uart::MCR, uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
    EXPECT_EQ(READ_UART_REG(uart::MCR), modem::V16550_Read_MCR());
    EXPECT_EQ(READ_UART_REG(uart::MSR + 1), 0);  // past the register map
}

}  // namespace
