// The simulated machine under one modem controller: the card in its CardBus
// socket, its DSP on the port-I/O bus where the card's register places it and
// on the interrupt line the bridge routes, the DSP interrupt connected to the
// controller's interrupt body, and the card on the telephone line. The first process also runs the exchange, with
// this card's line and the line of the modem in the other process, which
// reaches it over a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#if defined(MODEM_BUILD_CS)
#include "apps/tarnsim/cs_boot.h"
#elif defined(TARNSIM_W2K)
#include "apps/tarnsim/w2k_boot.h"
#else
#include "apps/tarnsim/standalone_boot.h"
#endif
#include "apps/tarnsim/runner.h"
#include "sim/dsp_card.h"
#include "sim/exchange.h"
#include "sim/lapm_server.h"
#include "sim/line.h"
#include "sim/v90_digital_server.h"

namespace tarnsim {

// The system this runner boots: one modem controller build per process, so
// the Windows 2000 machine has a runner of its own.
#if defined(MODEM_BUILD_CS)
using SystemBoot = CsBoot;
#elif defined(TARNSIM_W2K)
using SystemBoot = W2kBoot;
#else
using SystemBoot = StandaloneBoot;
#endif

inline constexpr const char* kFirstNumber = "1001";
inline constexpr const char* kSecondNumber = "1002";
// The V.90 digital server on the exchange (clean 0 dB mu-law path): over its
// V.42 link it greets the caller with kServerBanner and echoes what it
// receives.
inline constexpr const char* kServerNumber = "2000";
inline constexpr const char* kServerBanner = "tarnsim V.90 server: what you type comes back.\r\n";

class Machine : public Hardware {
public:
    // The first process: the exchange, this card on the first number and
    // the socket to the other process's card on the second.
    static std::unique_ptr<Machine> with_exchange(int socket_fd);
    // The second process: this card's line is the socket to the exchange.
    static std::unique_ptr<Machine> on_socket(int socket_fd);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Polls the exchange and the card, then lets the controller's interrupt
    // body serve what the card raised.
    void step() override;
    int wait_fd() const override { return remote_->wait_fd(); }
    // The other process is gone.
    bool finished() const override { return remote_->closed(); }
    // The card, the exchange and the timed wake all wait for something.
    bool at_rest() const override;
    // The Windows 2000 system is in standby (elsewhere never).
    bool asleep() const override;

    // Boots the socket enabler and the modem driver on this machine.
    bool boot(std::string* error);
    // Starts the services in order (see NtBoot::boot).
    bool boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error);
    // The modem's COM port as its driver named it.
    std::string com_name() const;
    // Unloads the drivers.
    void shut_down();
    // The console's card removal and insertion: false with a reason when
    // nothing changed (on a machine without card services the card stays
    // in its socket while the machine runs).
    bool remove_card(std::string* reason);
    bool insert_card(std::string* reason);
    // The console's Plug-and-Play and power commands (Windows 2000 only;
    // elsewhere false with a reason): stop and start the card's device (a
    // rebalance), standby (S3: the card loses power, a call ends) and the
    // return to S0.
    bool stop_device(std::string* reason);
    bool start_device(std::string* reason);
    bool sleep(std::string* reason);
    bool wake(std::string* reason);
    // After a `sleep`, the system wakes by itself once this many seconds of
    // the machine's time have passed (unless woken before).
    void wake_after(std::uint64_t seconds);
    // Whether a program has the COM port open, told at every turn of the
    // loop; on Windows 2000 each opening arms the wake on a ring.
    void follow_port(bool open);

    // The card's DSP (while the card is in its socket).
    sim::DspCard& card() { return *nt_->card().dsp(); }
    // The card's socket (tests that run the controller without its drivers
    // program the card here as the enabler would).
    CardSlot& slot() { return nt_->slot(); }
    // The exchange, in the first process only (else null).
    sim::Exchange* exchange() { return exchange_.get(); }

private:
    Machine() = default;
    void build();

    std::unique_ptr<sim::Exchange> exchange_;
    std::unique_ptr<sim::LineLink> card_link_;
    sim::LineLink* remote_ = nullptr;  // the socket link, owned by the exchange or as card_link_
    std::unique_ptr<SystemBoot> nt_;
    std::unique_ptr<sim::LapmServerLink> server_link_;  // before the server, which points at it
    std::unique_ptr<sim::V90DigitalServer> server_;
#ifdef TARNSIM_W2K
    std::uint64_t wake_at_ = 0;  // clock ticks; 0: no timed wake
    bool port_open_ = false;
#endif
};

}  // namespace tarnsim
