#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a synthetic bitstream for one of the virtual FPGA's designs.

    make-bitstream.py NAME PAYLOAD_BYTES OUTPUT

The payload is filler derived from the name, so the same arguments always give the
same file. Format: see README.md in this folder.
"""
import hashlib
import struct
import sys


def filler(name: str, length: int) -> bytes:
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(f"{name}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:length])


def bitstream(name: str, payload_length: int) -> bytes:
    encoded = name.encode()
    body = b"DAQB" + bytes([1, len(encoded)]) + encoded
    body += struct.pack(">I", payload_length) + filler(name, payload_length)
    return b"\xff" * 32 + body + hashlib.sha256(body).digest()


def main() -> None:
    name, length, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(output, "wb") as f:
        f.write(bitstream(name, length))


if __name__ == "__main__":
    main()
