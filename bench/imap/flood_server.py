#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A hostile IMAP server on 127.0.0.1 for bench/imap/flood.sh: it greets without capabilities and
answers the client's first command (CAPABILITY, sent before any login or STARTTLS) with one untagged
line sent again and again until the client goes away, 60 s pass or 4 GiB are sent. Prints the port
on its first line, then, when the client has gone, the bytes it sent.

  flood_server.py names     "* CAPABILITY A1 B1 ... H1", new names on every line
  flood_server.py repeats   "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN" again and again
  flood_server.py status    "* OK still here N"
  flood_server.py wide      "* XWIDE (...)", lines of 15 MiB holding 99,000 values of 150 bytes
"""
import socket
import sys
import time

LIMIT = 4 << 30
CHUNK = 1 << 20


def lines(mode):
    n = 0
    while True:
        if mode == "names":
            yield ("* CAPABILITY IMAP4rev1 " + " ".join(f"{c}{n}" for c in "ABCDEFGH") + "\r\n").encode()
        elif mode == "repeats":
            yield b"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n"
        elif mode == "wide":
            value = f"{n:0150d}"
            yield ("* XWIDE (" + " ".join([value] * 99000) + ")\r\n").encode()
        else:
            yield f"* OK still here {n}\r\n".encode()
        n += 1


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "names"
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(60)
    client, _ = listener.accept()
    client.sendall(b"* OK flood\r\n")
    client.recv(4096)  # the first command, whatever it is
    sent = 0
    end = time.monotonic() + 60
    source = lines(mode)
    try:
        while sent < LIMIT and time.monotonic() < end:
            chunk = bytearray()
            while len(chunk) < CHUNK:
                chunk += next(source)
            client.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    print(sent, flush=True)


if __name__ == "__main__":
    main()
