#!/usr/bin/env python3
"""Packs PNG pictures into one Windows .ico, as they are: Windows takes PNG
entries in an icon, so no picture is converted or scaled here.

    png-to-ico.py OUT.ico IN.png...
"""
import struct
import sys


def png_size(data, path):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"png-to-ico: {path} is not a PNG")
    return struct.unpack(">II", data[16:24])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    out, paths = sys.argv[1], sys.argv[2:]
    pictures = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        width, height = png_size(data, path)
        if width > 256 or height > 256:
            sys.exit(f"png-to-ico: {path} is larger than 256 pixels")
        pictures.append((width, height, data))
    pictures.sort(key=lambda p: p[0])
    header = struct.pack("<HHH", 0, 1, len(pictures))
    offset = len(header) + 16 * len(pictures)
    entries, blobs = b"", b""
    for width, height, data in pictures:
        # 0 stands for 256 in the one-byte sizes.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + blobs)


if __name__ == "__main__":
    main()
