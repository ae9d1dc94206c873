#!/usr/bin/env python3
"""Draws the images of the setup data: the directory-listing icons (20x22 GIF files)
and the picture of the sample site (a PNG file).

Run: python3 make-images.py DATA_FOLDER (tools/setup/data). The images are committed;
this script shows how they were made and remakes them after a change.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

WIDTH, HEIGHT = 20, 22

# Palette index: colour. Index 0 is the transparent background.
PALETTE = [
    (255, 255, 255),  # 0 background (transparent)
    (0, 0, 0),        # 1 outline
    (255, 255, 255),  # 2 paper
    (192, 192, 192),  # 3 grey
    (128, 128, 128),  # 4 dark grey
    (0, 0, 160),      # 5 blue
    (0, 128, 0),      # 6 green
    (200, 0, 0),      # 7 red
    (230, 190, 60),   # 8 folder yellow
    (160, 110, 20),   # 9 folder brown
    (100, 160, 230),  # 10 sky
    (0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0),
]


def blank():
    return [[0] * WIDTH for _ in range(HEIGHT)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def page():
    """A sheet of paper with a folded corner."""
    img = blank()
    left, top, right, bottom, fold = 3, 1, 16, 20, 4
    rect(img, left, top, right, bottom, 2)
    for x in range(left, right - fold + 1):
        img[top][x] = 1
    for y in range(top, bottom + 1):
        img[y][left] = 1
        img[y][right] = 1 if y >= top + fold else img[y][right]
    for x in range(left, right + 1):
        img[bottom][x] = 1
    for i in range(fold + 1):
        # the diagonal of the fold, and the background cut off by it
        img[top + i][right - fold + i] = 1
        for x in range(right - fold + i + 1, right + 1):
            img[top + i][x] = 0
    for i in range(fold + 1):
        img[top + fold][right - fold + i] = 1
        img[top + i][right - fold] = 1
    return img


def text_lines(img, colour=4, rows=(8, 10, 12, 14, 16, 18)):
    for y in rows:
        rect(img, 5, y, 14, y, colour)


def draw_icons():
    icons = {}

    icons["PLAIN.GIF"] = page()

    img = page()
    text_lines(img)
    icons["TEXT.GIF"] = img

    img = page()
    # "<>" of markup and a few lines of text
    for i in range(3):
        img[9 + i][7 - i] = 5
        img[13 - i][7 - i] = 5
        img[9 + i][10 + i] = 5
        img[13 - i][10 + i] = 5
    text_lines(img, 4, (16, 18))
    icons["LAYOUT.GIF"] = img

    img = page()
    # braces of program text
    for y in range(8, 19):
        img[y][6] = 6 if y not in (8, 18) else 1
        img[y][13] = 6 if y not in (8, 18) else 1
    img[13][5] = 6
    img[13][14] = 6
    text_lines(img, 4, (10, 13, 16))
    rect(img, 8, 10, 11, 10, 4)
    icons["SCRIPT.GIF"] = img

    img = page()
    # a landscape: sky, sun, hills
    rect(img, 5, 8, 14, 18, 10)
    rect(img, 12, 9, 13, 10, 8)
    for x in range(5, 15):
        h = 18 - abs(x - 8) if x < 12 else 18 - abs(x - 13) - 1
        for y in range(max(h, 12), 19):
            img[y][x] = 6
    icons["IMAGE.GIF"] = img

    img = page()
    # a note
    rect(img, 11, 7, 11, 15, 1)
    rect(img, 12, 7, 13, 8, 1)
    rect(img, 8, 14, 10, 16, 1)
    rect(img, 9, 13, 10, 17, 1)
    icons["SOUND.GIF"] = img

    img = page()
    # a strip of film
    rect(img, 5, 7, 14, 18, 1)
    for y in range(8, 18, 2):
        img[y][6] = 2
        img[y][13] = 2
    rect(img, 8, 9, 11, 11, 10)
    rect(img, 8, 14, 11, 16, 10)
    icons["MOVIE.GIF"] = img

    img = page()
    # a zip running down the middle
    for y in range(2, 16):
        img[y][9] = 4 if y % 2 else 1
        img[y][10] = 1 if y % 2 else 4
    rect(img, 8, 15, 11, 18, 9)
    rect(img, 9, 16, 10, 17, 8)
    icons["ARCHIVE.GIF"] = img

    img = page()
    # ones and noughts
    digits = {"1": [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4)],
              "0": [(0, 0), (1, 0), (2, 0), (0, 1), (2, 1), (0, 2), (2, 2), (0, 3), (2, 3), (0, 4), (1, 4), (2, 4)]}
    for row, word in ((8, "101"), (14, "010")):
        for col, digit in enumerate(word):
            for dx, dy in digits[digit]:
                img[row + dy][5 + col * 4 + dx] = 1
    icons["BINARY.GIF"] = img

    img = page()
    # a printed document: heading in red, lines of text
    rect(img, 5, 7, 11, 8, 7)
    text_lines(img, 4, (11, 13, 15, 17))
    icons["DOCUMENT.GIF"] = img

    img = blank()
    # a folder
    rect(img, 2, 6, 8, 7, 9)
    rect(img, 1, 8, 18, 18, 8)
    for x in range(1, 19):
        img[8][x] = 9
        img[18][x] = 9
    for y in range(8, 19):
        img[y][1] = 9
        img[y][18] = 9
    icons["MENU.GIF"] = img

    img = blank()
    # an arrow bending up and to the left: to the parent folder
    for i in range(5):
        for x in range(4 - i, 5 + i + 1):
            img[3 + i][x + 2] = 5
    rect(img, 5, 8, 7, 16, 5)
    rect(img, 5, 15, 16, 17, 5)
    icons["BACK.GIF"] = img

    icons["DBLANK.GIF"] = blank()
    return icons


def lzw_encode(pixels, min_code_size):
    """GIF LZW with a growing code table; the table is cleared when it is full."""
    clear = 1 << min_code_size
    end = clear + 1
    codes = []
    table = {(p,): p for p in range(clear)}
    next_code = end + 1
    code_size = min_code_size + 1
    codes.append((clear, code_size))
    current = ()
    for p in pixels:
        candidate = current + (p,)
        if candidate in table:
            current = candidate
            continue
        codes.append((table[current], code_size))
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            codes.append((clear, code_size))
            table = {(q,): q for q in range(clear)}
            next_code = end + 1
            code_size = min_code_size + 1
        current = (p,)
    if current:
        codes.append((table[current], code_size))
        # The decoder adds one more entry as it reads that last code, and may widen
        # its codes before it reads the end code.
        if codes[-2][0] != clear and next_code == (1 << code_size) and code_size < 12:
            code_size += 1
    codes.append((end, code_size))

    out = bytearray()
    bits = 0
    nbits = 0
    for code, size in codes:
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(img):
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", WIDTH, HEIGHT, 0xF3, 0, 0)  # global table of 16 colours
    for r, g, b in PALETTE:
        data += bytes((r, g, b))
    data += b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # graphic control: index 0 transparent
    data += b"\x2C" + struct.pack("<HHHHB", 0, 0, WIDTH, HEIGHT, 0)
    min_code_size = 4
    data.append(min_code_size)
    encoded = lzw_encode([p for row in img for p in row], min_code_size)
    for i in range(0, len(encoded), 255):
        chunk = encoded[i:i + 255]
        data.append(len(chunk))
        data += chunk
    data += b"\x00\x3B"
    return bytes(data)


def sample_picture(size=96):
    """Rings of colour on a pale ground, as RGB rows."""
    rows = []
    centre = (size - 1) / 2
    for y in range(size):
        row = []
        for x in range(size):
            r = math.hypot(x - centre, y - centre)
            if r > size / 2 - 2:
                row.append((245, 245, 235))
            else:
                band = int(r / 6) % 3
                shade = 1 - r / size
                base = [(0, 90, 170), (230, 190, 60), (0, 140, 90)][band]
                row.append(tuple(min(255, int(c * (0.6 + shade * 0.6))) for c in base))
        rows.append(row)
    return rows


def png(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    data = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    icons = data / "icons"
    icons.mkdir(parents=True, exist_ok=True)
    for name, img in draw_icons().items():
        (icons / name).write_bytes(gif(img))
    images = data / "htdocs" / "images"
    images.mkdir(parents=True, exist_ok=True)
    (images / "rings.png").write_bytes(png(sample_picture()))


if __name__ == "__main__":
    main()
