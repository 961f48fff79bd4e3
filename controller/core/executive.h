// The executive shared by the three modem tasks: the synchronous task
// mailbox, the controller's entry points, the time base, parity and the text
// and number routines.
#pragma once

#include <array>
#include <cstdint>

namespace modem {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Task numbers of the mailbox.
inline constexpr u32 TASK_DP = 1;
inline constexpr u32 TASK_AT = 2;
inline constexpr u32 TASK_IO = 3;

// A task: message, p1 (a number or the address of a caller's buffer), p2.
using task_fn = u32 (*)(u32 message, std::uintptr_t p1, std::uintptr_t p2);

// The tasks the mailbox calls, indexed by task number (entry 0 unused).
// Tests put recorders here in place of tasks.
extern task_fn x_task_table[4];
void x_restore_task_table();

u32 x_send_mail(u32 message, u32 task, std::uintptr_t p1, std::uintptr_t p2);
void x_send_cmd_to_all_tasks(u32 message);

// Entry points of the port driver.
u8 UART_init();
void UART_reset();
void UART_background();

// Millisecond clock.
u32 x_current_time();
u32 x_current_time_long();
u32 x_elapsed_time(u32 start);
u32 x_elapsed_time_long(u32 start);
void x_sleep(u16 ms);

// Minute clock, kept by the data-pump task's tick.
extern u16 x_minute_count;
extern u16 x_minute_timer;
extern u32 x_minute_timer_long;
void x_start_minute_clock();
void x_update_minute_clock();

// Long time stamps: low half the minute count, high half the milliseconds
// into that minute.
void x_set_current_time(u32* stamp);
u16 x_elapsed_minutes(u32 stamp);
u16 x_elapsed_long_time(u32 stamp);

// Parity.
extern const std::array<u8, 128> x_odd_parity;
extern const std::array<u8, 128> x_even_parity;
u8 x_parity(u8 ch);

// Numbers and text.
extern const char htoaTbl[17];
u16 htoa(u16 value, char* buf);
u16 at_htoa(u16 value, char* buf);
// The value of an upper-case hexadecimal digit (0-9, A-F): 0-15; -1 for any
// other character. A digit of base 10 is one whose value is below 10.
int at_hex_digit_value(char c);
u16 at_atoi(const char* text, u16* result, u16 base);
u16 at_itoa(u16 value, char* buf, u16 base);
u16 at_dtoa(u32 value, char* buf, u16 base);
void sprintf(char* buf, const char* format, u32 arg);
void x_strcpy(char* dst, const char* src);
char* x_strcpy_len(char* dst, const char* src, u8 count);
u16 x_strlen(const char* text);
void x_strcat(char* dst, const char* src);
void x_memcpy(void* dst, const void* src, u16 count);
void x_memset(void* buf, u8 fill, u16 count);
int x_strcmp(const char* a, const char* b);

}  // namespace modem
