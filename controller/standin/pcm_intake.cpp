// Stand-in: the PCM intake of the 56K and V.90 receive modes is not built
// yet; the interrupt moves no PCM data and decoded octets go nowhere.
#include "controller/pcm/pcm_intake.h"

namespace modem {

std::uint8_t io_pdm_rx_buffer[IO_PDM_RX_SIZE];
std::uint8_t* io_pdm_rx_sptr = io_pdm_rx_buffer;
std::uint8_t* io_pdm_rx_eptr = io_pdm_rx_buffer + IO_PDM_RX_SIZE;
std::atomic<std::uint8_t*> io_pdm_rx_wptr{io_pdm_rx_buffer};
std::uint8_t* io_pdm_rx_rptr = io_pdm_rx_buffer;

void io_init_pdm() {
    io_pdm_rx_sptr = io_pdm_rx_buffer;
    io_pdm_rx_eptr = io_pdm_rx_buffer + IO_PDM_RX_SIZE;
    io_pdm_rx_rptr = io_pdm_rx_buffer;
    io_pdm_rx_wptr.store(io_pdm_rx_buffer);
}

void io_dual_port_rx() {}

void io_pdm_background(const std::uint8_t*, std::uint16_t) {}

}  // namespace modem
