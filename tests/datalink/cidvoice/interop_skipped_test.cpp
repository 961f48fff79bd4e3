// Stands in for the spandsp interoperability tests when spandsp is missing.
#include <gtest/gtest.h>

TEST(CidVoiceInterop, NeedsSpandsp) {
    GTEST_SKIP() << "spandsp (Debian libspandsp-dev) is not installed: IMA ADPCM and caller ID are not checked "
                    "against it";
}
