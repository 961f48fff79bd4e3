// Stand-in: the factory tests are not built yet; every test gives no reply.
#include "controller/datapump/factory_tests.h"

namespace modem {

std::uint16_t dp_test_cmd(std::uint16_t, const std::uint8_t*) { return 0xFFFF; }

}  // namespace modem
