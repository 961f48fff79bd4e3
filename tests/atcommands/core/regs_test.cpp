/*
 * Checks the register values that the controller starts with and what a return to factory defaults
 * changes. The fixture supplies a started controller; tests then alter registers or globals and
 * run UART_init or x_init_modem_options again. The registers are global, so each expectation rests
 * on what was written just before that call.
 */
#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

using Registers = rig::ControllerTest;

// On the rig's board, in North America (whose calling-tone default S35 is 0).
TEST_F(Registers, FactoryDefaults) {
    // S60 and S61 are the low and high bytes of one word: 0xB8 and 0x8A form the 0x8AB8 that
    // s_get16(60) returns.
    const std::pair<int, int> expected[] = {
        {0, 0},     {1, 0},     {2, 43},    {3, 13},    {4, 10},   {5, 8},    {6, 2},     {7, 50},   {8, 2},
        {10, 20},   {11, 95},   {12, 50},   {13, 8},    {14, 8},   {15, 0},   {16, 9},    {19, 0},   {22, 0x70},
        {28, 1},    {32, 10},   {35, 0},    {36, 7},    {42, 1},   {43, 1},   {44, 1},    {48, 7},   {50, 1},
        {51, 1},    {52, 2},    {54, 2},    {56, 6},    {57, 3},   {58, 1},   {60, 0xB8}, {61, 0x8A}, {62, 0xFF},
        {63, 0x7F}, {66, 0x80}, {69, 50},   {70, 10},   {73, 0x81}, {75, 100}, {76, 0},   {79, 0xFF}, {80, 0xFF},
        {84, 0xC1}, {87, 1},    {88, 2},    {89, 10},   {93, 0x50}, {94, 0x96}, {97, 0x00}, {98, 0x38}, {100, 0xFF},
        {101, 0x03}, {106, 1},  {108, 7},   {121, 0xFA}, {123, 5},  {124, 3},  {131, 1},   {134, 0},  {246, 0x23},
    };
    for (auto [index, value] : expected) EXPECT_EQ(S[index], value) << "S" << index;
    EXPECT_EQ(x_parity_mask, 0xFF);
}

TEST_F(Registers, CountryInS137IsReplacedAtStart) {
    // UART_init overwrites this value, so a country chosen earlier does not survive a start.
    S[137] = 40;
    UART_init();
    EXPECT_EQ(S[137], brevon_default_mirsol_country);
    EXPECT_EQ(brevon_T35_Id, brevon_default_t35_country);
}

TEST_F(Registers, FactoryDefaultsLeaveTheUartFormatAlone) {
    S[13] = 7;
    S[15] = 1;
    S[16] = 5;
    S[19] = 2;
    S[0] = 3;
    S[88] = 0;
    S[57] = 0;
    // The snapshot is taken after the writes above, so the diff holds only what the defaults
    // change. S13, S15, S16 and S19 keep their odd values by being absent from it.
    rig::SSnapshot before;
    x_init_modem_options();
    EXPECT_EQ(before.diff(), (std::vector<std::string>{"S0: 3 -> 0", "S57: 0 -> 3", "S88: 0 -> 2"}));
}

TEST_F(Registers, SpeakerphoneGainFollowsTheDspGeneration) {
    // The gain is chosen while the defaults are loaded, so a new x_dsp_vorn3 takes effect only
    // after another x_init_modem_options.
    x_dsp_vorn3 = 4;
    x_init_modem_options();
    EXPECT_EQ(s_get16(60), 0x9000);
    x_dsp_vorn3 = 0;
    x_init_modem_options();
    EXPECT_EQ(s_get16(60), 0x8AB8);
}

}  // namespace
