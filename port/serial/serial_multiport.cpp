// The interrupt routines of ports that share an interrupt or a multiport
// card's status register, the lists they walk, and the register access of a
// port that is not the modem's.
#include "port/serial/serial_multiport.h"

#include <cstring>

namespace {

// A routine that serves a list stops after this many passes that found work:
// a port whose interrupt never clears cannot hold the processor for ever.
constexpr int kMaxPasses = 64;

// An entry is off every list in two states: zeroed and never set up, or pointing at itself.
bool on_a_list(const LIST_ENTRY* entry) { return entry->Flink != nullptr && entry->Flink != entry; }

void unlink(LIST_ENTRY* entry) {
    if (on_a_list(entry)) RemoveEntryList(entry);
    // RemoveEntryList leaves the entry's old pointers in place. Making it point at itself lets
    // unlink be called again without harm.
    InitializeListHead(entry);
}

// Installs a port's interrupt routine: on its sharing record when the
// interrupt is shared, else as the port's own.
void install_isr(SerialPortExtension* x, PKSERVICE_ROUTINE isr, PVOID context) {
    // The list walker calls the routine in the record, so OurIsr stays as it is: on the port that
    // owns the list, it is the walker itself.
    if (x->CIsrSw != nullptr && on_a_list(&x->CIsrSw->SharerList)) {
        x->CIsrSw->IsrFunc = isr;
        x->CIsrSw->Context = context;
        return;
    }
    x->OurIsr = isr;
    x->OurIsrContext = context;
    // A port that is not sharing yet still gets its record filled in, so it is ready if the port
    // joins a list later.
    if (x->CIsrSw != nullptr) {
        x->CIsrSw->IsrFunc = isr;
        x->CIsrSw->Context = context;
    }
}

// Tells whether a routine's context is a SerialMultiportTable; SerialMultiportTableOf relies on
// this before it casts.
bool is_card_dispatcher(PKSERVICE_ROUTINE isr) {
    return isr == SerialIndexedMultiportIsr || isr == SerialBitMappedMultiportIsr;
}

}  // namespace

// ------------------------------------------------------------ registers

UCHAR SerialReadReg(const SerialPortExtension* x, ULONG reg) {
    // The modem's port goes to the emulated UART, which needs no base address. Other ports use
    // real port I/O relative to Controller.
    if (x->ModemPort) return READ_UART_REG(reg);
    return READ_PORT_UCHAR(x->Controller + reg);
}

void SerialWriteReg(const SerialPortExtension* x, ULONG reg, UCHAR value) {
    if (x->ModemPort) {
        WRITE_UART_REG(reg, value);
        return;
    }
    WRITE_PORT_UCHAR(x->Controller + reg, value);
}

// Nothing checks for room between bytes, so the caller must keep length within what the transmit
// FIFO can take.
void SerialWriteReg(const SerialPortExtension* x, ULONG reg, const UCHAR* bytes, USHORT length) {
    if (x->ModemPort) {
        WRITE_UART_REG(reg, bytes, length);
        return;
    }
    // A UART's FIFO is filled a byte at a time.
    for (USHORT i = 0; i < length; ++i) WRITE_PORT_UCHAR(x->Controller + reg, bytes[i]);
}

// ------------------------------------------------------ interrupt routines

BOOLEAN SerialSharerIsr(PKINTERRUPT interrupt, PVOID context) {
    // The context is the list head, not a port. Passes repeat until one finds no work, since on an
    // edge-triggered line a source raised during a pass might cause no new interrupt.
    auto* head = static_cast<PLIST_ENTRY>(context);
    BOOLEAN served = FALSE;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        BOOLEAN this_pass = FALSE;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            SERIAL_CISR_SW* sw = CONTAINING_RECORD(e, SERIAL_CISR_SW, SharerList);
            if (sw->IsrFunc != nullptr && sw->IsrFunc(interrupt, sw->Context)) this_pass = TRUE;
        }
        if (!this_pass) break;
        served = TRUE;
    }
    return served;
}

BOOLEAN SerialIndexedMultiportIsr(PKINTERRUPT interrupt, PVOID context) {
    auto* table = static_cast<SerialMultiportTable*>(context);
    BOOLEAN served = FALSE;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const UCHAR status = READ_PORT_UCHAR(table->InterruptStatus);
        if (status == SERIAL_STATUS_NONE) break;
        // The low three bits are a slot number: a status of 0x02 selects slot 2, the port whose
        // PortIndex is 3.
        SerialPortExtension* port = table->Extensions[status & 0x07];
        // An empty slot or a port with nothing to do ends the loop, as the card would probably
        // name the same slot again.
        if (port == nullptr || !SerialISR(interrupt, port)) break;
        served = TRUE;
    }
    return served;
}

BOOLEAN SerialBitMappedMultiportIsr(PKINTERRUPT interrupt, PVOID context) {
    auto* table = static_cast<SerialMultiportTable*>(context);
    BOOLEAN served = FALSE;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        UCHAR status = READ_PORT_UCHAR(table->InterruptStatus);
        // After this a set bit means pending. An inverted 0xFA becomes 0x05, and a UsablePortMask
        // of 0x03 leaves 0x01, so only slot 0 is served.
        if (table->MaskInverted) status = static_cast<UCHAR>(~status);
        const auto pending = static_cast<UCHAR>(status & table->UsablePortMask);
        if (pending == 0) break;
        BOOLEAN this_pass = FALSE;
        for (ULONG slot = 0; slot < SERIAL_MAX_PORTS_NONINDEXED; ++slot) {
            if ((pending & (1u << slot)) && table->Extensions[slot] != nullptr &&
                SerialISR(interrupt, table->Extensions[slot])) {
                this_pass = TRUE;
            }
        }
        if (!this_pass) break;
        served = TRUE;
    }
    return served;
}

// ---------------------------------------------------------------- lists

bool SerialAllocateSharingRecord(SerialPortExtension* x) {
    // A second call keeps the existing record, along with its place on a list and its routine.
    if (x->CIsrSw != nullptr) return true;
    x->CIsrSw = static_cast<SERIAL_CISR_SW*>(ExAllocatePool(NonPagedPool, sizeof(SERIAL_CISR_SW)));
    if (x->CIsrSw == nullptr) return false;
    *x->CIsrSw = SERIAL_CISR_SW{};
    InitializeListHead(&x->CIsrSw->SharerList);
    return true;
}

void SerialAddToSharerList(SerialPortExtension* owner, SerialPortExtension* x) {
    if (x->CIsrSw == nullptr) return;
    // The test must come before the insertion, because the list is empty only for the first
    // sharer.
    if (IsListEmpty(&owner->TopLevelSharers)) {
        // The first sharer: the interrupt now walks the list.
        owner->OurIsr = SerialSharerIsr;
        owner->OurIsrContext = &owner->TopLevelSharers;
    }
    InsertTailList(&owner->TopLevelSharers, &x->CIsrSw->SharerList);
}

void SerialPlaceOnCard(SerialMultiportTable* table, SerialPortExtension* x) {
    // PortIndex counts from 1, so port 3 takes slot 2 and mask bit 0x04. The caller must make sure
    // it is within the table.
    const ULONG slot = x->PortIndex - 1;
    table->Extensions[slot] = x;
    if (!x->Indexed) {
        table->UsablePortMask = static_cast<UCHAR>(table->UsablePortMask | (1u << slot));
        // The setting belongs to the whole card, so one port that asks for inversion turns it on
        // for all.
        table->MaskInverted |= x->MaskInverted;
    }
}

SerialMultiportTable* SerialStartMultiportDispatch(SerialPortExtension* x) {
    auto* table = static_cast<SerialMultiportTable*>(ExAllocatePool(NonPagedPool, sizeof(SerialMultiportTable)));
    if (table == nullptr) return nullptr;
    // Zeroing leaves each slot null and the port mask empty, which is how the dispatchers
    // recognise absent ports.
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    table->InterruptStatus = x->InterruptStatus;
    // The port goes into the table before the dispatcher is installed, so the dispatcher finds a
    // filled table from its first call.
    SerialPlaceOnCard(table, x);
    install_isr(x, x->Indexed ? SerialIndexedMultiportIsr : SerialBitMappedMultiportIsr, table);
    return table;
}

// install_isr may have put the dispatcher on the port or in its sharing record, so both places are
// checked. Null means the port has no card table.
SerialMultiportTable* SerialMultiportTableOf(SerialPortExtension* x) {
    if (is_card_dispatcher(x->OurIsr)) return static_cast<SerialMultiportTable*>(x->OurIsrContext);
    if (x->CIsrSw != nullptr && is_card_dispatcher(x->CIsrSw->IsrFunc)) {
        return static_cast<SerialMultiportTable*>(x->CIsrSw->Context);
    }
    return nullptr;
}

void SerialAddToMultiportDispatch(SerialPortExtension* root, SerialPortExtension* x) {
    SerialMultiportTable* table = SerialMultiportTableOf(root);
    if (table == nullptr) return;
    // Must be copied first, since SerialPlaceOnCard decides from it whether to touch the mask.
    x->Indexed = root->Indexed;
    SerialPlaceOnCard(table, x);
    x->OurIsr = root->OurIsr;
    x->OurIsrContext = root->OurIsrContext;
    InsertTailList(&root->CommonInterruptObject, &x->CommonInterruptObject);
}

// Takes the port off its card and its lists. The table is returned only when its last port has
// gone, so the caller learns that no slot uses it any more; otherwise the result is null.
SerialMultiportTable* SerialRemoveFromIsrLists(SerialPortExtension* x) {
    SerialMultiportTable* table = SerialMultiportTableOf(x);
    SerialMultiportTable* emptied = nullptr;
    // Checking that the slot really holds this port keeps the removal from clearing another port's
    // entry.
    if (table != nullptr && x->PortIndex >= 1 && x->PortIndex <= SERIAL_MAX_PORTS_INDEXED &&
        table->Extensions[x->PortIndex - 1] == x) {
        const ULONG slot = x->PortIndex - 1;
        table->Extensions[slot] = nullptr;
        if (!x->Indexed) table->UsablePortMask = static_cast<UCHAR>(table->UsablePortMask & ~(1u << slot));
        bool used = false;
        for (SerialPortExtension* e : table->Extensions) used = used || e != nullptr;
        if (!used) emptied = table;
    }
    if (x->CIsrSw != nullptr) unlink(&x->CIsrSw->SharerList);
    unlink(&x->CommonInterruptObject);
    return emptied;
}
