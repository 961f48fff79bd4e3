# Drives an RFC 2217 server with pyserial's rfc2217:// client. The server's
# fake COM port echoes what it is sent, starts with CD, DSR and CTS up and
# drops CD when DTR drops, as a modem hangs up.
import sys
import time

import serial


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)


port = serial.serial_for_url(sys.argv[1], baudrate=19200, bytesize=7, parity="E",
                             stopbits=2, rtscts=True, timeout=3)
check(port.cd and port.dsr and port.cts and not port.ri, "modem lines at open")
port.write(b"AT\xff\r\n")
check(port.read(5) == b"AT\xff\r\n", "data echoed with IAC intact")
port.break_condition = True
port.break_condition = False
port.reset_input_buffer()
port.dtr = False
deadline = time.monotonic() + 5
while port.cd and time.monotonic() < deadline:
    time.sleep(0.02)
check(not port.cd, "CD dropped after DTR")
port.close()
print("OK")
