// The Card Services client: binding, the event callback, insertion and
// removal of the maker's card, against the PC Card manager stand-in, every
// request it makes checked against the manager's record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/cardsvc/card_services.h"
#include "port/serial/dsp_interrupt.h"
#include "port/serial/dudad.h"
#include "port/nt4/resources.h"
#include "port/serial/serial.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"
#include "tests/cardsvc/card_sockets.h"

namespace {

// The two bases differ so that a test can tell which one the client chose for its window: the
// modem's for a card with one base register, the COM port's for a card with two.
constexpr std::uint16_t kModemIo = 0x3000;
constexpr std::uint16_t kComIo = 0x2E8;
constexpr UCHAR kIrq = 10;

std::vector<UCHAR> bytes(std::initializer_list<int> list) {
    std::vector<UCHAR> out;
    for (int b : list) out.push_back(static_cast<UCHAR>(b));
    return out;
}

// Builds a version tuple's body: two leading bytes, both names with their terminators, and a
// closing 0xFF. With two empty names this gives 08 00 00 00 FF.
std::vector<UCHAR> vers1(const std::string& maker, const std::string& product) {
    std::vector<UCHAR> out{0x08, 0x00};
    out.insert(out.end(), maker.begin(), maker.end());
    out.push_back(0);
    out.insert(out.end(), product.begin(), product.end());
    out.push_back(0);
    out.push_back(0xFF);
    return out;
}

using cardsvc_test::our_card;

// Lists the manager's recorded requests in order. A vendor-specific request is folded together
// with its sub-function, so sub-function 9 appears as 0x3409 and the configuration report as
// 0x3407.
std::vector<ULONG> functions() {
    std::vector<ULONG> out;
    for (auto& r : pcmcia::records()) out.push_back(r.function == CS_VENDOR_SPECIFIC ? 0x3400 | r.sub_function : r.function);
    return out;
}

// Configuration results reported with sub-function 7, in order.
std::vector<ULONG> reports() {
    // The result is a 32-bit value at byte 5 of the packet. An empty list means that nothing was
    // reported, which is not the same as a list holding 0, one report of success.
    std::vector<ULONG> out;
    for (auto& r : pcmcia::records())
        if (r.function == CS_VENDOR_SPECIFIC && r.sub_function == CS_VS_REPORT_CONFIGURATION)
            out.push_back(cs_get32(r.arguments.data() + 5));
    return out;
}

// Gives each test two empty sockets, a simulated DSP card at the modem's ports and a client that
// is not yet bound. Tests bind it themselves, because several look at the start or make it fail.
class CardClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Time is virtual, so results do not depend on how fast the host runs.
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(1);
        ntsim::io_reset();
        sim::pci_reset();
        modem::x_restore_task_table();
        // S and the task table are globals that would otherwise carry values over from the test
        // before.
        std::memset(modem::S, 0, modem::S_SIZE);
        cardsvc::card_state_reset();
        sockets.install(2);
        dsp = std::make_unique<sim::DspCard>(kModemIo, kIrq, sim::kRomOlder57);
        dsp->set_pci_board(true);  // its PCI subsystem vendor id is set
        DudadAddress = kModemIo;
        modem::BaseAddress = kModemIo;
        // The driver entry's part before any card: the DSP interrupt
        // connected and the EEPROM image loaded.
        port_nt4::connect_dsp_interrupt(kIrq);
        SetUpEEPROM(&device, nullptr);
    }
    void TearDown() override {
        // Checked before anything is torn down, so that a port fault or a request left open is
        // charged to the test and not to the clean-up.
        EXPECT_TRUE(ntsim::io_faults().empty());
        EXPECT_EQ(ntsim::irps_outstanding(), 0u);
        DudadReset();
        ReleaseEEPROMAndThread(&fields);
        // A client still bound lets go of Card Services' device, as the
        // driver's unload does.
        if (PtrCardState != nullptr && (PtrCardState->Flags & CS_FLAG_OPENED)) CardServicesStop();
        // Disconnected after a client that was still bound has stopped, and before the manager and
        // the card record are reset.
        port_nt4::disconnect_dsp_interrupt();
        pcmcia::reset();
        cardsvc::card_state_reset();
        dsp.reset();
        modem::x_restore_task_table();
    }
    // The driver entry's part: bind, set the resources, end the start.
    bool bind() {
        // The record is filled in even when the start fails, since tests read its flags
        // afterwards. The bases and the interrupt must be set before CardServicesStartDone,
        // because that call may configure a waiting card with them at once.
        bool ok = CardServicesStart();
        PtrCardState->ModemIoBase = kModemIo;
        PtrCardState->ComIoBase = kComIo;
        PtrCardState->Interrupt = kIrq;
        modem::Irq = modem::V16550_IRQ_Number = kIrq;
        CardServicesStartDone(FALSE);
        return ok;
    }
    // Follows the pointer without a check, so it is meant for use after CardServicesStart.
    // TearDown tests the pointer for null itself.
    CardState& card() { return *PtrCardState; }

    cardsvc_test::Sockets sockets;
    std::unique_ptr<sim::DspCard> dsp;
    DUDAD_EXTENSION fields{};
    // The device carries the address of fields, the same block that TearDown hands to
    // ReleaseEEPROMAndThread.
    DEVICE_OBJECT device{nullptr, nullptr, 0, 0, 0, &fields, 1};
};

// The flags of a fully configured card. Tests compare for equality, so a missing step and an
// unexpected extra flag both fail.
constexpr ULONG kAllHeld = CS_RES_USABLE | CS_RES_WINDOW | CS_RES_IRQ | CS_RES_CONFIGURATION | CS_RES_CONFIG_REGISTER;

TEST_F(CardClient, BindsAndRegistersWithTheManager) {
    ASSERT_TRUE(CardServicesStart());
    // The starting flag stays up until CardServicesStartDone, and while it is up card events are
    // put off.
    EXPECT_EQ(card().Flags, CS_FLAG_STARTING | CS_FLAG_OPENED | CS_FLAG_REGISTERED | CS_FLAG_BOUND);
    EXPECT_EQ(card().SocketCount, 2);
    EXPECT_EQ(functions(), (std::vector<ULONG>{CS_GET_CARD_SERVICES_INFO, CS_REGISTER_CLIENT}));
    auto reg = pcmcia::last_arguments(CS_REGISTER_CLIENT);
    EXPECT_EQ(cs_get16(reg.data()), 0x000C);
    EXPECT_EQ(cs_get16(reg.data() + 2), 0x0FFF);
    // The client information test expects the same 0x0500 at byte 8 of its buffer, so a change of
    // this value touches both tests.
    EXPECT_EQ(cs_get16(reg.data() + 12), 0x0500);
    EXPECT_EQ(pcmcia::held().clients, 1);
    CardServicesStartDone(FALSE);
    EXPECT_EQ(card().Flags, CS_FLAG_OPENED | CS_FLAG_REGISTERED | CS_FLAG_BOUND);

    CardServicesStop();
    EXPECT_EQ(card().Flags, 0u);
    EXPECT_TRUE(pcmcia::held().empty());
}

TEST_F(CardClient, WithoutTheManagerTheStartFailsAndHoldsNothing) {
    // Resets the simulated I/O system after SetUp installed the manager, so the client finds
    // nobody to open.
    ntsim::io_reset();
    EXPECT_FALSE(CardServicesStart());
    // Only the starting flag is left, as CardServicesStartDone was not called. Without the opened
    // flag TearDown does not stop the client either.
    EXPECT_EQ(card().Flags, CS_FLAG_STARTING);
}

TEST_F(CardClient, AFailedRegistrationIsUnwound) {
    // The failure comes at the second request, after the manager was opened and queried, so the
    // client has something to undo: the opened flag must be gone again.
    pcmcia::fail(CS_REGISTER_CLIENT, CS_OUT_OF_RESOURCE);
    EXPECT_FALSE(CardServicesStart());
    EXPECT_EQ(card().Flags, CS_FLAG_STARTING);
    EXPECT_TRUE(pcmcia::held().empty());
}

TEST_F(CardClient, InsertionOfTheMakersCardConfiguresAndStartsIt) {
    ASSERT_TRUE(bind());
    sockets.insert(1, our_card());
    EXPECT_EQ(card().CardPresent, 1);
    EXPECT_EQ(card().Socket, 1);
    EXPECT_EQ(card().ResourceFlags, kAllHeld);
    EXPECT_TRUE(CardIsUsable());
    EXPECT_EQ(card().ConfigurationIndex, 1);
    EXPECT_EQ(card().ConfigurationBase, 0x100u);
    // The full exchange from binding on, as the records were not cleared. The order matters: the
    // card is queried and its tuples are read before any resource is requested, the interrupt and
    // window come before the configuration, and the report is last.
    EXPECT_EQ(functions(),
              (std::vector<ULONG>{CS_GET_CARD_SERVICES_INFO, CS_REGISTER_CLIENT, CS_GET_CONFIGURATION_INFO, 0x3409,
                                  CS_GET_FIRST_TUPLE, CS_GET_TUPLE_DATA,                       // VERS_1
                                  CS_GET_FIRST_TUPLE, CS_GET_TUPLE_DATA,                       // CONFIG_CB
                                  CS_GET_FIRST_TUPLE, CS_GET_TUPLE_DATA,                       // CFTABLE_ENTRY_CB
                                  CS_REQUEST_IRQ, CS_REQUEST_WINDOW, CS_GET_FIRST_TUPLE, CS_GET_TUPLE_DATA,
                                  CS_REQUEST_CONFIGURATION, CS_ACCESS_CONFIGURATION_REGISTER, 0x3411, 0x3411,
                                  0x3407}));
    auto irq = pcmcia::last_arguments(CS_REQUEST_IRQ);
    // The line number shares its byte with two flag bits: 10 | 0x20 | 0x80 is 0xAA.
    EXPECT_EQ(irq[5], kIrq | 0x20 | 0x80);
    auto window = pcmcia::last_arguments(CS_REQUEST_WINDOW);
    // The number of the base register sits from bit 13 up, so register 1 gives 0x2005. A card
    // whose first register is 2 gives 0x4005.
    EXPECT_EQ(cs_get16(window.data() + 2), 1 << 13 | 0x0005);
    EXPECT_EQ(cs_get32(window.data() + 4), kModemIo) << "one base register: the window at the modem's base";
    EXPECT_EQ(cs_get32(window.data() + 8), 8u);
    auto config = pcmcia::last_arguments(CS_REQUEST_CONFIGURATION);
    EXPECT_EQ(cs_get16(config.data() + 2), 2);
    // Voltages are in tenths of a volt, so the entry's 3.0 V arrives as 30.
    EXPECT_EQ(config[4], 30) << "Vcc 3.0 V";
    EXPECT_EQ(config[5], 0);
    EXPECT_EQ(config[7], 4);
    EXPECT_EQ(cs_get32(config.data() + 8), 0x100u);
    EXPECT_EQ(config[15], 1);
    EXPECT_EQ(pcmcia::configuration_register(1), 1u);
    // One report with result 0: the card was configured, and this was said once.
    EXPECT_EQ(reports(), (std::vector<ULONG>{0}));
    // The identifiers are the upper halves of the card's two dwords: 0x0104115D gives 0x0104 and
    // 0x0450115D gives 0x0450.
    EXPECT_EQ(modem::brevon_pci_device_id, 0x0104);
    EXPECT_EQ(modem::brevon_pci_subdevice_id, 0x0450);
}

TEST_F(CardClient, TheSocketIsProgrammedAsTheCardIsConfiguredAndReleased) {
    ASSERT_TRUE(bind());
    sockets.insert(1, our_card());
    ASSERT_TRUE(CardIsUsable());
    sim::CardBusBridge& bridge = sockets.bridge(1);
    EXPECT_EQ(bridge.card_interrupt(), kIrq) << "the card's interrupt routed to the line asked for";
    EXPECT_TRUE(bridge.card_decodes_io(kModemIo)) << "the window and the card's register at the modem's base";
    EXPECT_TRUE(bridge.card_decodes_io(kModemIo + 7));
    // The window covers eight ports, 0x3000 to 0x3007, so 0x3008 is the first one outside.
    EXPECT_FALSE(bridge.card_decodes_io(kModemIo + 8));
    EXPECT_FALSE(sockets.bridge(0).card_decodes_io(kModemIo)) << "the other socket is untouched";

    pcmcia::suspend(2);
    EXPECT_FALSE(CardIsUsable());
    // Here -1 means that the card's interrupt is routed to no line.
    EXPECT_EQ(bridge.card_interrupt(), -1);
    EXPECT_FALSE(bridge.card_decodes_io(kModemIo));

    pcmcia::resume();
    EXPECT_TRUE(bridge.card_decodes_io(kModemIo)) << "configured again";
    sockets.remove(1);
    EXPECT_FALSE(pcmcia::card_present(1));
    EXPECT_EQ(bridge.socket_control(), 0u) << "the empty socket is switched off";
}

TEST_F(CardClient, RemovalReleasesEverythingTheCardHeld) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    // Cleared so that the list below holds only what the removal asks for.
    pcmcia::records().clear();
    sockets.remove(0);
    EXPECT_FALSE(CardIsUsable());
    EXPECT_EQ(card().CardPresent, 0);
    EXPECT_EQ(card().ResourceFlags, 0u);
    // Released in the reverse order of the requests: configuration, window, interrupt. The
    // configuration register is accessed last and then reads 0.
    EXPECT_EQ(functions(), (std::vector<ULONG>{CS_RELEASE_CONFIGURATION, CS_RELEASE_WINDOW, CS_RELEASE_IRQ,
                                               CS_ACCESS_CONFIGURATION_REGISTER}));
    EXPECT_EQ(pcmcia::configuration_register(0), 0u);
    pcmcia::Held h = pcmcia::held();
    EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty());

    // A removal for a socket without our card does nothing.
    pcmcia::records().clear();
    sockets.insert(0, our_card());
    sockets.remove(1);
    EXPECT_TRUE(CardIsUsable());

    // Inserted again: the card works again.
    sockets.remove(0);
    sockets.insert(0, our_card());
    EXPECT_EQ(card().ResourceFlags, kAllHeld);
}

TEST_F(CardClient, AnInsertionOnTheBoundSocketReleasesAndReconfigures) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    pcmcia::records().clear();
    // Announces the card again although it was not pulled, so the client gets an insertion for a
    // socket whose resources it already holds.
    pcmcia::announce(0);
    auto f = functions();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], CS_GET_CONFIGURATION_INFO);
    EXPECT_EQ(f[1], CS_RELEASE_CONFIGURATION) << "released before it is configured again";
    EXPECT_EQ(card().ResourceFlags, kAllHeld);
    // One interrupt and one window: the first set was given back and not held twice.
    EXPECT_EQ(pcmcia::held().irqs.size(), 1u);
    EXPECT_EQ(pcmcia::held().windows.size(), 1u);
}

TEST_F(CardClient, ACardPresentAtRegistrationIsTakenOnceTheStartIsOver) {
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardServicesStart()) << "the insertion announced inside RegisterClient must not block it";
    // The insertion arrives while the starting flag is up. The client does not act on it until
    // CardServicesStartDone, as the resources it needs are set only after this point.
    EXPECT_EQ(card().CardPresent, 0) << "nothing is done while the driver starts";
    PtrCardState->ModemIoBase = kModemIo;
    PtrCardState->ComIoBase = kComIo;
    PtrCardState->Interrupt = kIrq;
    modem::Irq = modem::V16550_IRQ_Number = kIrq;
    CardServicesStartDone(FALSE);
    EXPECT_TRUE(CardIsUsable());

    // After a failed start the announced card is left alone.
    CardServicesStop();
    // The second half starts from a fresh record and a fresh manager, so nothing of the successful
    // start above can make the card usable.
    cardsvc::card_state_reset();
    sockets.install(1);
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardServicesStart());
    CardServicesStartDone(TRUE);
    EXPECT_EQ(card().CardPresent, 0);
    // The card in the socket is pulled first, so this is a new insertion after the failed start
    // and not the one announced earlier.
    sockets.insert(0, our_card());
    EXPECT_EQ(card().CardPresent, 0) << "no event is handled after a failed start";
    CardServicesStop();
}

// One version tuple body and whether the client should take a card that carries it.
struct VersCase {
    const char* name;
    std::vector<UCHAR> body;
    bool ours;
};

TEST_F(CardClient, OnlyTheMakersModemIsTaken) {
    // The name runs up to the end of the tuple with no zero behind it, so a search for the
    // terminator has to stop at the tuple's length.
    std::vector<UCHAR> unterminated{0x08, 0x00, 'B', 'r', 'e', 'v', 'o', 'n'};
    // A name on the card may be a leading part of the expected one but not longer. An empty name
    // is refused on its own account, since it would be a leading part of anything.
    const VersCase cases[] = {
        {"full names", vers1("Brevon", "Nimbrel2 CardBus Modem 56 Vantuo"), true},
        {"leading part of each name", vers1("Brev", "Nimbrel2 CardBus"), true},
        {"a letter after the maker", vers1("BrevonX", "Nimbrel2 CardBus Modem 56 Vantuo"), false},
        {"a product name too long", vers1("Brevon", "Nimbrel2 CardBus Modem 56 Vantuo2"), false},
        {"another maker", vers1("Acme", "Nimbrel2 CardBus Modem 56 Vantuo"), false},
        {"empty maker", vers1("", "Nimbrel2 CardBus Modem 56 Vantuo"), false},
        {"empty product", vers1("Brevon", ""), false},
        {"empty strings", vers1("", ""), false},
        {"no terminator within the tuple", unterminated, false},
        {"tuple too short for any string", bytes({0x08}), false},
    };
    for (const VersCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new record, manager and client, so a card taken in one row cannot hide a
        // refusal in the next.
        cardsvc::card_state_reset();
        sockets.install(1);
        ASSERT_TRUE(bind());
        cardsvc_test::CardSpec cd = our_card();
        // Tuple 0 is the version tuple; the rest of the card is the maker's, so only the names
        // decide.
        cd.tuples[0].second = c.body;
        sockets.insert(0, cd);
        EXPECT_EQ(CardIsUsable(), c.ours ? TRUE : FALSE);
        if (!c.ours) {
            EXPECT_EQ(pcmcia::held().irqs.size() + pcmcia::held().windows.size(), 0u);
            EXPECT_TRUE(reports().empty()) << "another card's insertion is ignored";
        }
        // Stopped before the next round resets the record, which would otherwise forget a client
        // that is still registered.
        CardServicesStop();
    }
}

// The card record holds one card: a second of the maker's cards in the other
// socket is left alone, and the first keeps what it holds and gives it all
// back when it is pulled.
TEST_F(CardClient, ASecondCardInAnotherSocketIsLeftAlone) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    // Kept to show that the first card's window is still the same one afterwards, not one released
    // and requested again.
    const USHORT window = card().WindowHandle;
    pcmcia::records().clear();
    sockets.insert(1, our_card());
    EXPECT_EQ(card().Socket, 0);
    EXPECT_EQ(card().WindowHandle, window);
    EXPECT_EQ(card().ResourceFlags, kAllHeld);
    EXPECT_FALSE(sockets.bridge(1).card_decodes_io(kModemIo)) << "two cards must not decode the modem's ports";
    EXPECT_EQ(pcmcia::held().irqs.size(), 1u);
    EXPECT_EQ(pcmcia::held().windows.size(), 1u);
    EXPECT_TRUE(reports().empty());

    // If the second card had overwritten the record, this removal would not find the first card's
    // handles and something would stay held.
    sockets.remove(0);
    EXPECT_EQ(card().CardPresent, 0);
    pcmcia::Held h = pcmcia::held();
    EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty()) << "nothing of the first card lost";
}

TEST_F(CardClient, ACardConfiguredByAnotherClientIsLeftAlone) {
    ASSERT_TRUE(bind());
    // Another client's handle on the configuration: nothing more is asked,
    // nothing of the card's is read or requested, nothing reported.
    pcmcia::set_foreign_owner(0, 7);
    pcmcia::records().clear();
    sockets.insert(0, our_card());
    EXPECT_EQ(card().CardPresent, 0);
    // The client stops after the query: the answer names another holder, so not even the tuples
    // are read.
    EXPECT_EQ(functions(), std::vector<ULONG>{CS_GET_CONFIGURATION_INFO});
    EXPECT_TRUE(reports().empty());
    const pcmcia::Held h = pcmcia::held();
    EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty());
    // Now no other client holds the card, but the manager says that it cannot be configured. That
    // alone must be enough to leave it.
    pcmcia::set_configurable(0, false);
    pcmcia::set_foreign_owner(0, 0);
    sockets.insert(0, our_card());
    EXPECT_EQ(card().CardPresent, 0);
}

// The request that is made to fail, with its sub-function where it is vendor specific and 0
// otherwise, and the reports expected in order.
struct FailCase {
    const char* name;
    ULONG function;
    UCHAR sub;
    std::vector<ULONG> reports;
};

TEST_F(CardClient, AFailedRequestReleasesEverythingAndReportsWhy) {
    // A failed request for a resource gives its own reason first and then the general failure, so
    // RequestConfiguration reports the same code twice. A failure at the configuration register or
    // the PCI identifiers gives only the general one.
    const FailCase cases[] = {
        {"RequestIRQ", CS_REQUEST_IRQ, 0, {CS_REPORT_IRQ_FAILED, CS_REPORT_CONFIGURATION_FAILED}},
        {"RequestWindow", CS_REQUEST_WINDOW, 0, {CS_REPORT_WINDOW_FAILED, CS_REPORT_CONFIGURATION_FAILED}},
        {"RequestConfiguration", CS_REQUEST_CONFIGURATION, 0,
         {CS_REPORT_CONFIGURATION_FAILED, CS_REPORT_CONFIGURATION_FAILED}},
        {"configuration register", CS_ACCESS_CONFIGURATION_REGISTER, 0, {CS_REPORT_CONFIGURATION_FAILED}},
        {"PCI identifiers", CS_VENDOR_SPECIFIC, CS_VS_READ_PCI_DWORD, {CS_REPORT_CONFIGURATION_FAILED}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        cardsvc::card_state_reset();
        sockets.install(1);
        ASSERT_TRUE(bind());
        // Set after binding, so the client is registered and the failure strikes while the card is
        // being configured.
        pcmcia::fail(c.function, CS_OUT_OF_RESOURCE, c.sub);
        sockets.insert(0, our_card());
        // However far the configuration had come, the card counts as absent and the resources
        // obtained before the failing step are given back.
        EXPECT_EQ(card().CardPresent, 0);
        EXPECT_EQ(card().ResourceFlags, 0u);
        pcmcia::Held h = pcmcia::held();
        EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty());
        EXPECT_EQ(reports(), c.reports);
        CardServicesStop();
        // Stricter than the check above: with the client stopped, its registration must be gone as
        // well.
        EXPECT_TRUE(pcmcia::held().empty());
    }
}

// One configuration-table entry and the window and power requests it should lead to. For rows that
// are not configured the numbers are fillers and are not compared.
struct EntryCase {
    const char* name;
    std::vector<UCHAR> cftable;
    bool configured;
    ULONG window_base;
    USHORT window_attributes;
    UCHAR vcc;
    UCHAR vpp1;
    UCHAR vpp2;
};

// How the bytes are read: the first carries the index in its low bits and, with bit 7 set,
// announces an interface byte. In the feature byte, the low bits count the power descriptions and
// 0x08 promises an I/O byte. A power description starts with a byte saying which values follow.
TEST_F(CardClient, TheCardsEntryGivesWindowAndPower) {
    // The I/O byte has one bit for each base register: 0x02 names register 1, 0x0C names 2 and 3,
    // and 0x80 names none. In the Vpp row, 0x0A stands for two power descriptions, 0x55 giving 50
    // and 0x0E giving 120, and the I/O byte. Where only a value other than the nominal one is
    // given, Vcc falls back to 50. In the extension row, bit 7 of 0xB5 says that 0x1E belongs to
    // it, so the voltage is still 30.
    const EntryCase cases[] = {
        {"one base register, 3.0 V", bytes({0x41, 0x09, 0x01, 0x35, 0x02}), true, kModemIo, 1 << 13 | 5, 30, 0, 0},
        {"two base registers: the virtual COM base", bytes({0x41, 0x09, 0x01, 0x35, 0x0C}), true, kComIo,
         2 << 13 | 5, 30, 0, 0},
        {"interface byte before the feature byte, 5.0 V", bytes({0xC1, 0x00, 0x09, 0x01, 0x55, 0x02}), true,
         kModemIo, 1 << 13 | 5, 50, 0, 0},
        {"Vcc and one Vpp for both", bytes({0x41, 0x0A, 0x01, 0x55, 0x01, 0x0E, 0x02}), true, kModemIo,
         1 << 13 | 5, 50, 120, 120},
        {"Vcc without a nominal voltage", bytes({0x41, 0x09, 0x02, 0x35, 0x02}), true, kModemIo, 1 << 13 | 5, 50,
         0, 0},
        {"extension bytes skipped", bytes({0x41, 0x09, 0x03, 0xB5, 0x1E, 0x35, 0x02}), true, kModemIo,
         1 << 13 | 5, 30, 0, 0},
        {"no I/O byte", bytes({0x41, 0x01, 0x01, 0x35}), false, 0, 0, 0, 0, 0},
        {"I/O byte naming no base register", bytes({0x41, 0x09, 0x01, 0x35, 0x80}), false, 0, 0, 0, 0, 0},
        {"entry cut short", bytes({0x41, 0x09, 0x01}), false, 0, 0, 0, 0, 0},
        {"entry ending before its I/O byte", bytes({0x41, 0x08}), false, 0, 0, 0, 0, 0},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        cardsvc::card_state_reset();
        sockets.install(1);
        ASSERT_TRUE(bind());
        sockets.insert(0, our_card(c.cftable));
        EXPECT_EQ(CardIsUsable(), c.configured ? TRUE : FALSE);
        if (c.configured) {
            auto window = pcmcia::last_arguments(CS_REQUEST_WINDOW);
            EXPECT_EQ(cs_get32(window.data() + 4), c.window_base);
            EXPECT_EQ(cs_get16(window.data() + 2), c.window_attributes);
            auto config = pcmcia::last_arguments(CS_REQUEST_CONFIGURATION);
            EXPECT_EQ(config[4], c.vcc);
            EXPECT_EQ(config[5], c.vpp1);
            EXPECT_EQ(config[6], c.vpp2);
        } else {
            // An entry that cannot be used must fail without leaving an interrupt, window or
            // configuration behind.
            pcmcia::Held h = pcmcia::held();
            EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty());
        }
        CardServicesStop();
    }
}

TEST_F(CardClient, TheFirstEntryGivesIndexAndPower) {
    ASSERT_TRUE(bind());
    cardsvc_test::CardSpec cd = our_card(bytes({0x02, 0x09, 0x01, 0x55, 0x02}));  // index 2, 5.0 V
    // A second tuple with the same code, behind the first. Its index and voltage both differ, so a
    // client that took the last entry, or mixed the two, would be caught.
    cd.tuples.push_back({0x05, bytes({0x43, 0x09, 0x01, 0x35, 0x02})});  // index 3, 3.0 V
    sockets.insert(0, cd);
    ASSERT_TRUE(CardIsUsable());
    auto config = pcmcia::last_arguments(CS_REQUEST_CONFIGURATION);
    // Byte 15 of the request is the index and byte 4 is Vcc; both come from the first entry.
    EXPECT_EQ(config[15], 2);
    EXPECT_EQ(config[4], 50);
}

TEST_F(CardClient, ASuspendWithArgumentTwoReleasesTheCard) {
    ASSERT_TRUE(bind());
    sockets.insert(1, our_card());
    // Arguments 0 and 1 must leave the card working; 2 is the one that makes the client release
    // it.
    pcmcia::suspend(0);
    pcmcia::suspend(1);
    EXPECT_TRUE(CardIsUsable());
    // Cleared after the two harmless suspends, so the list below starts with the events of the
    // third.
    pcmcia::delivered().clear();
    pcmcia::suspend(2);
    EXPECT_FALSE(CardIsUsable());
    EXPECT_EQ(card().ResourceFlags, 0u);
    EXPECT_TRUE(pcmcia::held().irqs.empty() && pcmcia::held().windows.empty() &&
                pcmcia::held().configurations.empty())
        << "every release was taken";
    // Resume: the card lost its power and is announced again.
    pcmcia::resume();
    EXPECT_TRUE(CardIsUsable());
    using Event = std::pair<USHORT, USHORT>;
    // The empty socket 0 gets its power events too. The insertion comes after the last resume
    // event, and it is what makes the card usable again.
    EXPECT_EQ(pcmcia::delivered(),
              (std::vector<Event>{{0, CS_EVENT_PM_SUSPEND}, {1, CS_EVENT_PM_SUSPEND}, {0, CS_EVENT_PM_RESUME},
                                  {1, CS_EVENT_PM_RESUME}, {1, CS_EVENT_CARD_INSERTION}}))
        << "suspend and resume for every socket, then the card in socket 1 again";
}

// The manager gives a resource back only to the client that holds it, and
// only the resource it holds.
TEST_F(CardClient, ReleasesOfWhatTheClientDoesNotHoldAreRefused) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    const USHORT ours = card().ClientHandle;
    struct Case {
        const char* what;
        ULONG function;
        USHORT handle;
        UCHAR irq;
        ULONG status;
    };
    // Each row has one thing wrong. For the window the handle is the window's own and not the
    // client's, so there the window handle is the one altered.
    const Case cases[] = {
        {"configuration, another client", CS_RELEASE_CONFIGURATION, static_cast<USHORT>(ours + 7), 0, CS_BAD_HANDLE},
        {"interrupt, another client", CS_RELEASE_IRQ, static_cast<USHORT>(ours + 7), card().Interrupt, CS_BAD_HANDLE},
        {"interrupt, another line", CS_RELEASE_IRQ, ours, static_cast<UCHAR>(card().Interrupt + 1), CS_BAD_IRQ},
        {"window, no such window", CS_RELEASE_WINDOW, static_cast<USHORT>(card().WindowHandle + 7), 0, CS_BAD_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand, since the client itself would not send such a release. The packet holds
        // the socket in its first two bytes and the interrupt line in byte 4.
        CardServicesRequest r{};
        r.Function = c.function;
        r.Handle = c.handle;
        r.Length = 8;
        cs_put16(r.Arguments, 0);
        r.Arguments[4] = c.irq;
        EXPECT_EQ(CardServicesCall(&r), c.status);
        const pcmcia::Held h = pcmcia::held();
        // Checked after each refused call, so a row that did release something is caught under its
        // own name.
        EXPECT_EQ(h.irqs.size(), 1u);
        EXPECT_EQ(h.windows.size(), 1u);
        EXPECT_EQ(h.configurations.size(), 1u) << "nothing was given back";
    }
    // Proves that the refusals came from the wrong handles and line, and that the refused calls
    // did not disturb the real ones.
    sockets.remove(0);
    EXPECT_TRUE(pcmcia::held().irqs.empty() && pcmcia::held().windows.empty() &&
                pcmcia::held().configurations.empty())
        << "the holder's own releases are taken";
}

// A request block whose argument packet is shorter than its function's is
// refused: the manager reads and fills in nothing past the packet it was
// given.
TEST_F(CardClient, ArgumentPacketsShorterThanTheFunctionsAreRefused) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    struct Case {
        const char* what;
        ULONG function;
        UCHAR sub;
        ULONG length;
    };
    const Case cases[] = {
        {"first tuple", CS_GET_FIRST_TUPLE, 0, 4},
        {"next tuple", CS_GET_NEXT_TUPLE, 0, 17},
        {"tuple data", CS_GET_TUPLE_DATA, 0, 12},
        {"configuration info", CS_GET_CONFIGURATION_INFO, 0, 2},
        {"card services info", CS_GET_CARD_SERVICES_INFO, 0, 0},
        {"configuration register", CS_ACCESS_CONFIGURATION_REGISTER, 0, 6},
        {"allocate I/O", CS_VENDOR_SPECIFIC, CS_VS_ALLOCATE_IO, 9},
        {"read PCI dword", CS_VENDOR_SPECIFIC, CS_VS_READ_PCI_DWORD, 7},
        {"vendor specific without its sub-function", CS_VENDOR_SPECIFIC, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardServicesRequest r{};
        // The whole packet is filled with 0xEE, so any byte the manager writes past the given
        // length can be seen.
        std::memset(r.Arguments, 0xEE, sizeof r.Arguments);
        r.Function = c.function;
        r.Handle = card().ClientHandle;
        r.Length = c.length;
        // Only fields that fit in the given length are set, so the bytes behind it stay 0xEE for
        // the check below. With length 0 nothing is set, and with 2 only the socket.
        if (c.length >= 2) cs_put16(r.Arguments, 0);  // socket 0
        if (c.length > 2) r.Arguments[2] = c.sub;
        if (c.length > 4) r.Arguments[4] = 0xFF;  // any tuple
        EXPECT_EQ(CardServicesCall(&r), CS_BAD_ARGS);
        for (ULONG i = c.length; i < sizeof r.Arguments; ++i) ASSERT_EQ(r.Arguments[i], 0xEE) << "byte " << i;
    }
}

TEST_F(CardClient, ClientInformationFillsWhatTheBufferHolds) {
    ASSERT_TRUE(bind());
    const std::string vendor_text = "Brevon modem Card Services client";
    // 20 bytes of fields, 9 for the short name with its zero, 34 for the text with its zero, and 2
    // more make 65. The 9 and 22 here are the same parts in another order.
    const USHORT info_length = static_cast<USHORT>(9 + vendor_text.size() + 1 + 22);
    std::vector<UCHAR> buffer(256, 0xAA);
    // The first two bytes tell the client how large the buffer is; it answers with the length it
    // has to give in the next two.
    cs_put16(buffer.data(), 256);
    CardServicesEvent e{0, 0, CS_EVENT_CLIENT_INFO, buffer.data(), 0};
    CardServicesCallback(&e);
    EXPECT_EQ(e.Code, 0u);
    EXPECT_EQ(cs_get16(&buffer[2]), info_length);
    EXPECT_EQ(cs_get16(&buffer[4]), 0x001C);
    EXPECT_EQ(cs_get16(&buffer[6]), 0x0100);
    EXPECT_EQ(cs_get16(&buffer[8]), 0x0500);
    EXPECT_EQ(cs_get16(&buffer[10]), 0x235C);
    // Two pairs of offset and length: the short name at 20 with 9 bytes, then the text right
    // behind it at 29. Both lengths include the terminating zero.
    EXPECT_EQ(cs_get16(&buffer[12]), 20);
    EXPECT_EQ(cs_get16(&buffer[14]), 9);
    EXPECT_EQ(cs_get16(&buffer[16]), 29);
    EXPECT_EQ(cs_get16(&buffer[18]), vendor_text.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[20])), "zols4418");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[29])), vendor_text);
    EXPECT_EQ(buffer[info_length - 2], 0) << "the two bytes the length covers past the text are zero";
    EXPECT_EQ(buffer[info_length - 1], 0);
    EXPECT_EQ(buffer[info_length], 0xAA) << "nothing past the reported length";

    // A short buffer: only the fields it covers.
    std::vector<UCHAR> small(64, 0xAA);
    // The size says 10 although 64 bytes are there, so anything written too far lands on the 0xAA
    // filler. The field at bytes 8 and 9 just fits, and the next one does not.
    cs_put16(small.data(), 10);
    e = CardServicesEvent{0, 0, CS_EVENT_CLIENT_INFO, small.data(), 0};
    CardServicesCallback(&e);
    EXPECT_EQ(cs_get16(&small[8]), 0x0500);
    EXPECT_EQ(small[10], 0xAA);
    EXPECT_EQ(small[20], 0xAA);
}

TEST_F(CardClient, EventsNotForThisClientOrAfterUnloadIgnored) {
    ASSERT_TRUE(bind());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    pcmcia::records().clear();
    // The second field is 1 here and 0 in the client information event above; it is what marks the
    // event as not meant for this client.
    CardServicesEvent e{0, 1, CS_EVENT_CARD_REMOVAL, nullptr, 0};
    CardServicesCallback(&e);
    EXPECT_TRUE(CardIsUsable()) << "a removal meant for another client";
    card().Flags |= CS_FLAG_UNLOADING;
    // The card really leaves the socket, but the record keeps it, as the event is dropped before
    // any release is asked for.
    sockets.remove(0);
    EXPECT_EQ(card().CardPresent, 1) << "no event is handled while the driver unloads";
    EXPECT_TRUE(pcmcia::records().empty());
    // The flag must be down again even when the callback returns early.
    EXPECT_EQ(card().Flags & CS_FLAG_IN_CALLBACK, 0u);
}

}  // namespace
