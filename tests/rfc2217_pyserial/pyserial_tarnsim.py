# Drives the first modem of a running tarnsim through pyserial's rfc2217://
# client, as a program with a remote serial port uses it: AT commands and
# their answers, the modem lines of an idle modem, a speed change that
# reaches the COM port (S16 shows the speed class the emulated UART was
# set to) and DTR dropped and raised again, which resets the modem after
# AT&D3 (the S7 it was given goes back to its stored value).
import sys
import time

import serial


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)


def command(port, text):
    """Sends a command line; what came back up to the final result code."""
    port.write(text + b"\r")
    got = b""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not got.endswith((b"OK\r\n", b"ERROR\r\n")):
        got += port.read(1)
    return got


port = serial.serial_for_url(sys.argv[1], baudrate=9600, timeout=1)
check(command(port, b"AT") == b"AT\r\r\nOK\r\n", "AT answered with OK")
check(port.dsr and port.cts and not port.cd and not port.ri, "an idle modem's lines: DSR and CTS, no CD or RI")

check(b"\r\n007\r\n" in command(port, b"ATS16?"), "9600 bit/s at the COM port")
port.baudrate = 57600
check(b"\r\n011\r\n" in command(port, b"ATS16?"), "57600 bit/s at the COM port")

check(command(port, b"AT&D3S7=77").endswith(b"OK\r\n"), "AT&D3S7=77")
port.dtr = False
time.sleep(0.5)
port.dtr = True
time.sleep(0.5)
port.reset_input_buffer()
answer = command(port, b"ATS7?")
check(b"\r\n050\r\n" in answer, "the modem reset when DTR dropped: " + repr(answer))
port.close()
print("OK")
