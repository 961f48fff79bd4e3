/*
 * Builds one simulated machine and moves it forward in small turns. Either factory first settles
 * which link the card talks over, then build() creates the system and attaches that link, and
 * boot() must follow to start the drivers. After that, repeated calls of step() poll the exchange,
 * the digital server and the card, and then serve the card's interrupt. Card, device and power
 * requests go to nt_ where the build supports them and are otherwise refused with a reason.
 */
#include "apps/tarnsim/machine.h"

#include <cstdio>

#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/ntkern.h"
#include "sim/clock.h"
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
    // The bare pointer is taken before ownership moves to the exchange below; wait_fd() and
    // finished() keep using it, so the exchange has to keep this line for as long as the machine
    // runs.
    m->remote_ = remote.get();
    m->exchange_->add_line(kFirstNumber, std::move(exchange_end));
    m->exchange_->add_line(kSecondNumber, std::move(remote));
    auto [server_end, exchange_server_end] = sim::make_line_pair();
    m->exchange_->add_line(kServerNumber, std::move(exchange_server_end));
    m->server_ = std::make_unique<sim::V90DigitalServer>(std::move(server_end), sim::V90Offer{});
    m->server_link_ = std::make_unique<sim::LapmServerLink>();
    sim::LapmServerLink& link = *m->server_link_;
    // The captured reference is bound to the object server_link_ owns, not to a local, so the
    // handlers stay usable after this function returns.
    link.set_handlers(
        [&link] {
            const std::string banner = kServerBanner;
            link.send(std::vector<std::uint8_t>(banner.begin(), banner.end()));
        },
        [&link](const std::vector<std::uint8_t>& data) { link.send(data); });
    m->server_->set_data_link(m->server_link_.get());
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

// Needs card_link_ set already, because the card gets only a bare pointer and the machine stays
// the owner.
void Machine::build() {
    sim::pci_reset();
    nt_ = std::make_unique<SystemBoot>();
    nt_->card().set_recording(false);  // the machine runs for hours
    nt_->card().attach_line(card_link_.get());
}

// Left to themselves, members go in reverse order of declaration, the server before nt_; the
// explicit reset lets the drivers unload while the server, exchange and line still stand.
Machine::~Machine() { nt_.reset(); }  // the drivers unload, the card goes

#if defined(MODEM_BUILD_CS)
bool Machine::remove_card(std::string* reason) { return nt_->remove_card(reason); }
bool Machine::insert_card(std::string* reason) { return nt_->insert_card(reason); }
#elif defined(TARNSIM_W2K)
// Surprise removal: the card leaves its socket (its supply goes, so a call
// ends), then the Plug-and-Play manager tells the driver.
bool Machine::remove_card(std::string* reason) {
    if (nt_->asleep()) {
        *reason = "the system is asleep (wake it first)";
        return false;
    }
    if (!nt_->enumerated()) {
        *reason = "the card is not in its socket";
        return false;
    }
    return nt_->surprise_remove(reason);
}
bool Machine::insert_card(std::string* reason) { return nt_->enumerate_again(reason); }
bool Machine::stop_device(std::string* reason) { return nt_->stop_device(reason); }
bool Machine::start_device(std::string* reason) { return nt_->start_device(reason); }
// In S3 the card's supply is off: a call in progress ends.
bool Machine::sleep(std::string* reason) {
    if (!nt_->sleep(reason)) return false;
    // Reached only once standby has succeeded, so a refused sleep leaves a call running. The
    // pointer is null when no card is in the socket.
    if (sim::DspCard* dsp = nt_->card().dsp()) dsp->lose_power();
    return true;
}
bool Machine::wake(std::string* reason) { return nt_->wake(reason); }
void Machine::wake_after(std::uint64_t seconds) {
    // Ignored while awake. For 5 seconds the target is the present tick count plus 5000 *
    // kTicksPerMs; a later call replaces it.
    if (nt_->asleep()) wake_at_ = sim::clock_ticks() + seconds * 1000 * sim::kTicksPerMs;
}
void Machine::follow_port(bool open) {
    // Acts on the change from closed to open only: the sequence open, open, closed, open arms the
    // wake twice, not three times.
    if (open && !port_open_) nt_->wake_on_ring();
    port_open_ = open;
}
#else
bool Machine::remove_card(std::string* reason) {
    *reason = "this machine has no card services: its card stays in its socket while it runs";
    return false;
}
bool Machine::insert_card(std::string* reason) { return remove_card(reason); }
#endif

bool Machine::asleep() const {
#ifdef TARNSIM_W2K
    return nt_->asleep();
#else
    return false;
#endif
}

bool Machine::at_rest() const {
#ifdef TARNSIM_W2K
    // A pending timed wake counts as activity, since only step() compares the clock with it.
    if (wake_at_ != 0) return false;
#endif
    const sim::DspCard* dsp = nt_->card().dsp();
    return (exchange_ == nullptr || exchange_->at_rest()) && (dsp == nullptr || dsp->at_rest());
}

void Machine::step() {
    if (exchange_) exchange_->poll();
    if (server_) server_->poll();
    sim::DspCard* dsp = nt_->card().dsp();
    if (dsp != nullptr) dsp->poll();
#ifdef TARNSIM_W2K
    // The card's ring signal reaches the bus while the system sleeps; with
    // wait-wake armed it brings the system back.
    if (nt_->asleep() && dsp != nullptr && dsp->ringing() && nt_->ring_wakes())
        std::fprintf(stderr, "tarnsim: a ring woke the system (S0)\n");
    // Asked again after the ring check, so a wake by ring or by command also cancels the timer.
    if (!nt_->asleep()) {
        wake_at_ = 0;
    } else if (wake_at_ != 0 && sim::clock_ticks() >= wake_at_) {
        // Cleared before the attempt, so a failed wake is reported once and not retried at every
        // step.
        wake_at_ = 0;
        std::string reason;
        if (nt_->wake(&reason))
            std::fprintf(stderr, "tarnsim: the system woke at its set time (S0)\n");
        else
            std::fprintf(stderr, "tarnsim: the timed wake failed: %s\n", reason.c_str());
    }
#endif
    const unsigned line = nt_->card().interrupt_line();
    // The line is sampled again before each pass, so the loop ends as soon as it drops; if it is
    // still raised after 64 passes, the next step continues.
    for (int i = 0; i < kInterruptPasses && sim::irq_asserted(line); ++i) sim::hardware_poll();
}

bool runner_boots(machine::System system) {
#if defined(TARNSIM_W2K)
    return system == machine::System::Win2000;
#else
    return system == machine::System::Nt4 || system == machine::System::Nt4CardServices;
#endif
}

// Starts a fixed pair of services and drops the notes; callers that want them use the other
// overload.
bool Machine::boot(std::string* error) {
    std::vector<std::string> notes;
#ifdef MODEM_BUILD_CS
    return nt_->boot({"CardS", "tarncs"}, &notes, error);
#else
    return nt_->boot({"kelmen", "tarnnt"}, &notes, error);
#endif
}

bool Machine::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    return nt_->boot(services, notes, error);
}

#ifndef TARNSIM_W2K
// Only the Windows 2000 machine has the Plug-and-Play and power managers.
bool Machine::stop_device(std::string* reason) {
    *reason = "only a Windows 2000 machine rebalances or sleeps; this one runs Windows NT 4.0";
    return false;
}
bool Machine::start_device(std::string* reason) { return stop_device(reason); }
bool Machine::sleep(std::string* reason) { return stop_device(reason); }
bool Machine::wake(std::string* reason) { return stop_device(reason); }
void Machine::wake_after(std::uint64_t) {}
void Machine::follow_port(bool) {}
#endif

std::string Machine::com_name() const { return nt_->com_name(); }

void Machine::shut_down() { nt_->shut_down(); }

}  // namespace tarnsim
