#include "apps/tarnsim/machine.h"

#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"
#include "port/nt4/dsp_interrupt.h"
#include "sim/irq.h"
#include "sim/pci.h"

namespace tarnsim {

namespace {

// Interrupt passes per step at most: each serves one dual-port transfer.
constexpr int kInterruptPasses = 64;

}  // namespace

std::unique_ptr<Machine> Machine::with_exchange(int socket_fd) {
    std::unique_ptr<Machine> m(new Machine);
    m->exchange_ = std::make_unique<sim::Exchange>();
    auto [card_end, exchange_end] = sim::make_line_pair();
    m->card_link_ = std::move(card_end);
    auto remote = sim::make_socket_link(socket_fd);
    m->remote_ = remote.get();
    m->exchange_->add_line(kFirstNumber, std::move(exchange_end));
    m->exchange_->add_line(kSecondNumber, std::move(remote));
    m->build();
    return m;
}

std::unique_ptr<Machine> Machine::on_socket(int socket_fd) {
    std::unique_ptr<Machine> m(new Machine);
    m->card_link_ = sim::make_socket_link(socket_fd);
    m->remote_ = m->card_link_.get();
    m->build();
    return m;
}

// What resource discovery and the driver's start hand the controller: the
// host port's base, the card's interrupt line (shared with the emulated
// UART's) and the connected interrupt.
void Machine::build() {
    sim::pci_reset();
    card_ = std::make_unique<sim::DspCard>(kDspBase, kDspIrq);
    card_->attach_line(card_link_.get());
    modem::BaseAddress = kDspBase;
    modem::Irq = static_cast<std::uint8_t>(kDspIrq);
    modem::V16550_IRQ_Number = static_cast<std::uint8_t>(kDspIrq);
    modem::ComAddress = 0x3F8;
    port_nt4::connect_dsp_interrupt(kDspIrq);
}

Machine::~Machine() {
    port_nt4::disconnect_dsp_interrupt();
    card_.reset();
}

void Machine::step() {
    if (exchange_) exchange_->poll();
    card_->poll();
    for (int i = 0; i < kInterruptPasses && sim::irq_asserted(kDspIrq); ++i) ntsim::hardware_poll();
}

}  // namespace tarnsim
