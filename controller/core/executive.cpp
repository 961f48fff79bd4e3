/*
 * Runs the modem's tasks by plain function calls and gives them a common time base, parity tables
 * and small text routines. A port entry point turns into messages, which x_send_mail dispatches
 * through x_task_table and which are finished when it returns. The minute clock is a count plus
 * the start of the current minute, both derived from the millisecond clock and moved on by
 * x_update_minute_clock. Long stamps are measured against that shared pair, so
 * x_start_minute_clock must run before a stamp is taken and updates must keep coming while it is
 * in use.
 */
#include "controller/core/executive.h"
#include "controller/core/reset.h"

#include <array>

#include "controller/core/at_task.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// ---------------------------------------------------------------- mailbox

task_fn x_task_table[4] = {nullptr, dp_task, at_task, io_task};

void x_restore_task_table() {
    x_task_table[TASK_DP] = dp_task;
    x_task_table[TASK_AT] = at_task;
    x_task_table[TASK_IO] = io_task;
}

// The handler runs on the caller's stack, so p1 can point to a local variable for the length of
// the call, and a handler that sends mail itself nests inside this one. A task number outside 1 to
// 3 gives 0, the same as a handler answering 0; the check also keeps the null entry 0 from being
// called.
u32 x_send_mail(u32 message, u32 task, std::uintptr_t p1, std::uintptr_t p2) {
    if (task < TASK_DP || task > TASK_IO) return 0;
    const u32 result = x_task_table[task](message, p1, p2);
    // The call state moves in the tasks' messages (rarely in the DSP
    // interrupt): looked at after each, a move shows by the next tick.
    if (tracing()) trace_call_state(dp_state);
    return result;
}

void x_send_cmd_to_all_tasks(u32 message) {
    x_send_mail(message, TASK_IO, 0, 0);
    x_send_mail(message, TASK_AT, 0, 0);
    x_send_mail(message, TASK_DP, 0, 0);
}

// ------------------------------------------------------------ entry points

u8 UART_init() {
    u8 started = 0;
    ll_init_modem_variables();
    x_send_mail(IO_MSG_INIT, TASK_IO, 0, 0);
    x_send_mail(AT_MSG_INIT, TASK_AT, 0, 0);
    // p1 is the address of the one-byte answer and p2 its size; started stays 0 unless the handler
    // writes it.
    x_send_mail(DP_MSG_INIT, TASK_DP, reinterpret_cast<std::uintptr_t>(&started), 1);
    V16550_Init();
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
    return started;
}

void UART_reset() { x_send_cmd_to_all_tasks(DP_MSG_RESET); }

void UART_background() {
    UART_CopyDteTxData();
    x_send_mail(DP_MSG_TICK, TASK_DP, 0, 0);
    x_send_mail(IO_MSG_TICK, TASK_IO, 0, 0);
    UART_CopyDteTxData();
}

// ------------------------------------------------------- millisecond clock

u32 x_current_time() {
    std::uint64_t ticks = os_tick_count();
    // Multiplying in 64 bits before dividing keeps the fractions of a tick: 64 ticks of 156250
    // units give 1000 ms. The result wraps after 2^32 ms, about 49.7 days.
    return static_cast<u32>(ticks * os_time_increment() / 10000u);
}

u32 x_current_time_long() { return x_current_time(); }

// Unsigned subtraction stays right across one wrap of the clock: from 0xFFFFFFF0 to 0x10 is 32 ms.
u32 x_elapsed_time(u32 start) { return x_current_time() - start; }

u32 x_elapsed_time_long(u32 start) { return x_current_time() - start; }

void x_sleep(u16 ms) {
    u32 start = x_current_time();
    while (static_cast<u16>(x_elapsed_time(start)) < ms) {
    }
}

// ------------------------------------------------------------ minute clock

u16 x_minute_count;
// The low 16 bits of x_minute_timer_long; the two must be set together.
u16 x_minute_timer;
u32 x_minute_timer_long;

void x_start_minute_clock() {
    x_minute_count = 0;
    x_minute_timer_long = x_current_time();
    x_minute_timer = static_cast<u16>(x_minute_timer_long);
}

void x_update_minute_clock() {
    u32 now = x_current_time();
    u32 e = now - x_minute_timer_long;
    if (e >= 60000u) {
        // A late call catches up on whole minutes and carries the rest over, so the clock does not
        // drift: 150000 ms adds 2 minutes and puts the minute's start 30000 ms back.
        u32 n = e / 60000u;
        x_minute_count = static_cast<u16>(x_minute_count + n);
        u32 r = e - 60000u * n;
        x_minute_timer_long = now - r;
        x_minute_timer = static_cast<u16>(now - r);
    }
}

void x_set_current_time(u32* stamp) {
    // Only 16 bits of the start are passed, so the upper half of the difference means nothing and
    // the cast drops it. The rest is right while the minute began less than 65536 ms ago.
    u16 into_minute = static_cast<u16>(x_elapsed_time(x_minute_timer));
    *stamp = static_cast<u32>(x_minute_count) | (static_cast<u32>(into_minute) << 16);
}

u16 x_elapsed_minutes(u32 stamp) {
    u16 low = static_cast<u16>(stamp);
    u16 high = static_cast<u16>(stamp >> 16);
    // Leaving here keeps the borrow below from turning 0 into 65535.
    if (x_minute_count == low) return 0;
    u16 m = static_cast<u16>(x_minute_count - low);
    u16 t = static_cast<u16>(x_elapsed_time(x_minute_timer));
    // The last minute is not yet full: from minute 3 at 50000 ms to minute 5 at 20000 ms is 1
    // whole minute, not 2.
    if (t < high) m = static_cast<u16>(m - 1);
    return m;
}

u16 x_elapsed_long_time(u32 stamp) {
    u16 low = static_cast<u16>(stamp);
    u16 high = static_cast<u16>(stamp >> 16);
    u16 t = static_cast<u16>(x_elapsed_time(x_minute_timer));
    u32 m = static_cast<u16>(x_minute_count - low);
    // Tenths of a second, 600 to the minute: 2 minutes less 30000 ms gives 1200 - 300 = 900. There
    // are two branches because dividing a negative difference by 100u would make it a huge
    // unsigned number.
    u32 r = (t >= high) ? 600u * m + (t - high) / 100u : 600u * m - (high - t) / 100u;
    return static_cast<u16>(r);
}

// ------------------------------------------------------------------ parity

namespace {

constexpr u8 ones(u8 c) {
    u8 n = 0;
    for (; c; c = static_cast<u8>(c >> 1)) n = static_cast<u8>(n + (c & 1));
    return n;
}

// Each entry is the 7-bit character with its parity already in bit 7. 'A' (0x41) has two ones, so
// it becomes 0xC1 for odd parity and stays 0x41 for even.
constexpr std::array<u8, 128> make_parity(bool odd) {
    std::array<u8, 128> t{};
    for (int c = 0; c < 128; ++c) {
        bool even_ones = (ones(static_cast<u8>(c)) % 2) == 0;
        // Odd parity needs bit 7 when the character alone has an even count.
        bool bit7 = odd ? even_ones : !even_ones;
        t[static_cast<std::size_t>(c)] = static_cast<u8>(c | (bit7 ? 0x80 : 0));
    }
    return t;
}

}  // namespace

const std::array<u8, 128> x_odd_parity = make_parity(true);
const std::array<u8, 128> x_even_parity = make_parity(false);

// Bit 7 of the input is dropped in every mode. S19 selects odd (1), even (2) or bit 7 set (3);
// other values leave it clear.
u8 x_parity(u8 ch) {
    ch &= 0x7F;
    switch (S[19]) {
        case 1: return x_odd_parity[ch];
        case 2: return x_even_parity[ch];
        case 3: return static_cast<u8>(ch | 0x80);
        default: return ch;
    }
}

// ------------------------------------------------------ numbers and text

const char htoaTbl[17] = "0123456789abcdef";

// The recursion writes the higher digits first and returns how many there are. No terminator is
// written, so the caller must add one: 0x1A3 gives "1a3" and 3.
u16 htoa(u16 value, char* buf) {
    u16 n = 0;
    if (value >= 16) n = htoa(static_cast<u16>(value >> 4), buf);
    buf[n] = htoaTbl[value & 15];
    return static_cast<u16>(n + 1);
}

u16 at_htoa(u16 value, char* buf) { return htoa(value, buf); }

int at_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns the number of digits read, 0 when there is none; another base returns that base with a
// result of 0. The value is kept modulo 65536.
u16 at_atoi(const char* text, u16* result, u16 base) {
    *result = 0;
    if (base != 10 && base != 16) return base;
    u16 count = 0;
    for (int d; (d = at_hex_digit_value(text[count])) >= 0 && d < base; ++count) {
        *result = static_cast<u16>(*result * base + d);
    }
    return count;
}

namespace {

// Writes the digits of v right to left into count positions, then the
// terminator. Hexadecimal letters are upper case.
u16 put_digits(std::uint64_t v, char* buf, u16 count, u16 base) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = count - 1; i >= 0; --i) {
        buf[i] = kDigits[v % base];
        v /= base;
    }
    buf[count] = '\0';
    return count;
}

}  // namespace

u16 at_dtoa(u32 value, char* buf, u16 base) {
    u16 count;
    if (base == 10) {
        count = 1;
        // The limit is 64 bits wide because it reaches 10^10 for a ten-digit value.
        for (std::uint64_t limit = 10; count < 10 && value >= limit; limit *= 10) ++count;
    } else if (base == 16) {
        // Hexadecimal is padded to whole bytes: 0x123 comes out as "0123".
        count = value < 0x100u ? 2 : value < 0x10000u ? 4 : value < 0x1000000u ? 6 : 8;
    } else {
        return 0;
    }
    return put_digits(value, buf, count, base);
}

// A u16 takes the same digits: 1 to 5 in decimal, 2 or 4 in hexadecimal.
u16 at_itoa(u16 value, char* buf, u16 base) { return at_dtoa(value, buf, base); }

// The single argument serves every conversion, and each conversion is followed by a blank: "n=%d"
// with 12 gives "n=12 ". %d and %x take its low 16 bits; any other letter writes its low byte as a
// character.
void sprintf(char* buf, const char* format, u32 arg) {
    char* out = buf;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            *out++ = *f;
            continue;
        }
        char conv = f[1];
        if (conv == '\0') break;  // a lone '%' at the end converts nothing
        ++f;
        if (conv == 'd') {
            out += at_itoa(static_cast<u16>(arg), out, 10);
        } else if (conv == 'x') {
            out += at_htoa(static_cast<u16>(arg), out);
        } else {
            *out++ = static_cast<char>(arg & 0xFF);
        }
        *out++ = ' ';
    }
    *out = '\0';
}

void x_strcpy(char* dst, const char* src) {
    while ((*dst++ = *src++) != '\0') {
    }
}

// Copies exactly count characters without looking for a terminator in src, so dst needs count + 1.
// The result points at the new terminator, where further text can be appended.
char* x_strcpy_len(char* dst, const char* src, u8 count) {
    for (u8 i = 0; i < count; ++i) dst[i] = src[i];
    dst[count] = '\0';
    return dst + count;
}

u16 x_strlen(const char* text) {
    u16 n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

void x_strcat(char* dst, const char* src) { x_strcpy(dst + x_strlen(dst), src); }

void x_memcpy(void* dst, const void* src, u16 count) {
    auto* d = static_cast<u8*>(dst);
    const auto* s = static_cast<const u8*>(src);
    for (u16 i = 0; i < count; ++i) d[i] = s[i];
}

void x_memset(void* buf, u8 fill, u16 count) {
    auto* b = static_cast<u8*>(buf);
    for (u16 i = 0; i < count; ++i) b[i] = fill;
}

int x_strcmp(const char* a, const char* b) {
    std::size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i]) ++i;
    // Compared as unsigned bytes, so characters from 0x80 up sort after ASCII whether or not char
    // is signed.
    return static_cast<int>(static_cast<u8>(a[i])) - static_cast<int>(static_cast<u8>(b[i]));
}

// Every global of this file back to its value at program start.
void executive_reset_globals() {
    // x_restore_task_table leaves entry 0 alone, so it is cleared here.
    x_task_table[0] = nullptr;
    x_restore_task_table();
    reset_value(x_minute_count);
    reset_value(x_minute_timer);
    reset_value(x_minute_timer_long);
}

}  // namespace modem
