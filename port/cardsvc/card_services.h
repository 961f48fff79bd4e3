// The card-services build's Card Services client: the card record the whole
// build consults, the binding to the PC Card manager, its event callback and
// the insertion and removal of the maker's card.
#pragma once

#include <atomic>

#include <cstdint>
#include <string_view>

#include "platform/pcmcia/pcmcia.h"
#include "port/nt4/nt4_driver.h"

struct SerialPortExtension;

// CardState.Flags
inline constexpr ULONG CS_FLAG_STARTING = 0x01;
inline constexpr ULONG CS_FLAG_START_FAILED = 0x02;
inline constexpr ULONG CS_FLAG_UNLOADING = 0x04;
inline constexpr ULONG CS_FLAG_IN_CALLBACK = 0x08;
inline constexpr ULONG CS_FLAG_OPENED = 0x10;
inline constexpr ULONG CS_FLAG_REGISTERED = 0x20;
inline constexpr ULONG CS_FLAG_BOUND = 0x40;

// CardState.ResourceFlags
inline constexpr ULONG CS_RES_USABLE = 0x0008;
inline constexpr ULONG CS_RES_WINDOW = 0x1000;
inline constexpr ULONG CS_RES_IRQ = 0x2000;
inline constexpr ULONG CS_RES_CONFIGURATION = 0x8000;
inline constexpr ULONG CS_RES_CONFIG_REGISTER = 0x10000;

// Configuration results reported to Card Services (sub-function 7).
inline constexpr ULONG CS_REPORT_CONFIGURATION_FAILED = 0x20000;
inline constexpr ULONG CS_REPORT_IRQ_FAILED = 0x80000;
inline constexpr ULONG CS_REPORT_WINDOW_FAILED = 0x100000;

struct CardState {
    ULONG Flags;
    USHORT SocketCount;
    USHORT ClientHandle;
    UCHAR CardPresent;
    USHORT Socket;
    ULONG ResourceFlags;
    UCHAR ConfigurationIndex;
    ULONG ConfigurationBase;
    USHORT WindowHandle;
    USHORT ModemIoBase;
    USHORT ComIoBase;
    UCHAR Interrupt;
    SerialPortExtension* PortExtension;
};

// CardState.Flags is changed from the card-services callback and from the
// driver's start and unload, which may run on two processors at once: every
// change of it is one indivisible step.
inline void CardSetFlags(CardState* State, ULONG Bits) { std::atomic_ref<ULONG>(State->Flags).fetch_or(Bits); }
inline void CardClearFlags(CardState* State, ULONG Bits) { std::atomic_ref<ULONG>(State->Flags).fetch_and(~Bits); }
inline ULONG CardFlags(const CardState* State) {
    return std::atomic_ref<ULONG>(const_cast<CardState*>(State)->Flags).load();
}

extern CardState* PtrCardState;

inline constexpr const char* kCardMaker = "Brevon";
inline constexpr const char* kCardProduct = "Nimbrel2 CardBus Modem 56 Vantuo";
inline constexpr const char* kClientName = "zols4418";

// One Card Services call: the block is sent as input and output of the
// manager's device control. Answers the block's status (0 success); a
// request the I/O manager could not deliver answers CS_GENERAL_FAILURE.
ULONG CardServicesCall(CardServicesRequest* Request);

BOOLEAN CardServicesStart();
BOOLEAN CardServicesConnect();
void CardServicesStop();
// Clears the start flags (start failed: also marks it so) and delivers the
// events the manager sent while the driver was starting.
void CardServicesStartDone(BOOLEAN Failed);
// Waits (at passive level, sleeping on the clock) until a Card Services
// callback running on another thread has ended, however long it runs.
void CardServicesWaitForCallback();
void CardServicesCallback(CardServicesEvent* Event);
ULONG CardInsertion(USHORT Socket);
ULONG CardRemoval(USHORT Socket);
BOOLEAN CardIsOurModem(USHORT Socket);
BOOLEAN CardConfigure(USHORT Socket);
BOOLEAN CardStartModem(USHORT Socket);
BOOLEAN CardIsUsable();
// A card is present and its configuration is held (the lighter test of the
// interrupt routine, the controller start and the tick).
BOOLEAN CardIsConfigured();
// A program held the COM port open when its card went (its handle is
// refused until the port is opened again); the port opened again.
BOOLEAN CardHandleOutlivedCard();
void CardPortOpenedAgain();

// Vendor-specific calls of the build's resource routine.
BOOLEAN CardServicesAllocateIo(USHORT Length, USHORT Lowest, USHORT Highest, USHORT* Base);
BOOLEAN CardServicesAllocateIrq(UCHAR* Irq);

namespace cardsvc {
void card_state_reset();
}

// ------------------------------------------------ the build's driver layer

// The build's driver entry and the reset of the virtual COM port are
// declared with what the two NT 4.0 builds share (port/nt4/nt4_driver.h).
void CardServicesUnload(PDRIVER_OBJECT DriverObject);
// The card's and the virtual COM port's resources into CardState: the
// service key's "ComIo", "ModemIo" and "ModemIsr", or allocated by Card
// Services when 0.
bool CardServicesResources(std::u16string_view Service);
// The low 16 bits of a REG_DWORD value of the key, or the default when absent.
USHORT ReadRegistryWord(std::u16string_view Key, std::u16string_view Name, USHORT Default);
// The card guard of the dispatch routines: TRUE (and the request completed
// with STATUS_DEVICE_NOT_READY) when no usable card is present.
BOOLEAN SerialCardRefuses(SerialPortExtension* Extension, PIRP Irp);
// The I/O controls that reach the card and are guarded.
bool SerialCardGuarded(ULONG IoControlCode);
// The guard of an I/O control: the guarded ones, and, once a new card is
// usable, every one on a handle that outlived the last card.
BOOLEAN SerialCardRefusesControl(SerialPortExtension* Extension, PIRP Irp, ULONG IoControlCode);
