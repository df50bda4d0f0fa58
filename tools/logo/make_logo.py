#!/usr/bin/env python3
"""Draws the start-up logos of the shell page: the «Сельван» mark, a letter С built of
square tiles around a chevron, as

  loading-logo.gif         100 x 100, 32 frames, looping: the mark assembles tile by tile,
                           holds, then fades out (4.29 s a cycle);
  loading-logo-static.png  256 x 256 RGBA, the complete mark, light on transparent.

The page draws both through a luminance mask in its own logo colour, so only the
brightness of the pixels matters: light tiles on near-black (GIF) or on transparency (PNG).

Only the standard library is used; the GIF (LZW) and PNG (zlib) encoders are below.
Usage: make_logo.py [output directory]   (default: the ui/ folder of the checkout)
"""

import os
import struct
import sys
import zlib

# The mark on a 7 x 7 grid, listed in the order the tiles appear: the letter's stroke from
# its upper end round to its lower end, then the chevron inside it.
STROKE = [
    (5, 1), (5, 0), (4, 0), (3, 0), (2, 0), (1, 0),
    (1, 1), (0, 1), (1, 2), (0, 2), (1, 3), (0, 3), (1, 4), (0, 4), (1, 5), (0, 5),
    (1, 6), (2, 6), (3, 6), (4, 6), (5, 6), (5, 5), (6, 5), (6, 1),
]
CHEVRON = [(3, 2), (4, 3), (3, 4)]
TILES = STROKE + CHEVRON  # 27 tiles: frames 1-26 add one each, frame 27 completes the mark
GRID = 7

# Placement in unit coordinates of the picture.
MARGIN = 0.06
TILE = (1.0 - 2 * MARGIN) / (GRID + (GRID - 1) * 0.2)
GAP = TILE * 0.2
RADIUS = TILE * 0.28

GIF_SIZE = 100
PNG_SIZE = 256
BACKGROUND = 17      # near-black: at or below the mask's threshold, so fully transparent
TILE_GREY = 214      # light grey
NEWEST_GREY = 255    # the tile just placed flashes white
SAMPLES = 4          # supersampling per axis for smooth tile corners

# Frame plan: (tiles shown, brightness factor, delay in milliseconds).
ASSEMBLE_MS = 80
COMPLETE_MS = 250
HOLD_MS = 1600
CLEAR_MS = 90


def frame_plan():
    frames = [(n, 1.0, ASSEMBLE_MS) for n in range(1, 27)]
    frames.append((len(TILES), 1.0, COMPLETE_MS))
    frames.append((len(TILES), 1.0, HOLD_MS))
    for step in range(1, 5):
        frames.append((len(TILES), 1.0 - step / 4, CLEAR_MS))
    return frames


def tile_rect(cell):
    col, row = cell
    x = MARGIN + col * (TILE + GAP)
    y = MARGIN + row * (TILE + GAP)
    return x, y, x + TILE, y + TILE


def inside_rounded(px, py, rect):
    x0, y0, x1, y1 = rect
    if px < x0 or px > x1 or py < y0 or py > y1:
        return False
    cx = min(max(px, x0 + RADIUS), x1 - RADIUS)
    cy = min(max(py, y0 + RADIUS), y1 - RADIUS)
    return (px - cx) ** 2 + (py - cy) ** 2 <= RADIUS ** 2


def coverage_maps(size):
    """For each tile, a sparse map {(x, y): coverage in 0..1} at the given picture size."""
    maps = []
    step = 1.0 / SAMPLES
    for cell in TILES:
        rect = tile_rect(cell)
        cov = {}
        x_lo = max(0, int(rect[0] * size) - 1)
        x_hi = min(size, int(rect[2] * size) + 2)
        y_lo = max(0, int(rect[1] * size) - 1)
        y_hi = min(size, int(rect[3] * size) + 2)
        for y in range(y_lo, y_hi):
            for x in range(x_lo, x_hi):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        px = (x + (sx + 0.5) * step) / size
                        py = (y + (sy + 0.5) * step) / size
                        if inside_rounded(px, py, rect):
                            hits += 1
                if hits:
                    cov[(x, y)] = hits / (SAMPLES * SAMPLES)
        maps.append(cov)
    return maps


# --- GIF (https://www.w3.org/Graphics/GIF/spec-gif89a.txt) ---------------------------------

def lzw_encode(indices, min_code_size=8):
    """Variable-length LZW of GIF89a appendix F, codes packed least significant bit first."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, width):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += width
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    prefix = b''
    for value in indices:
        candidate = prefix + bytes([value])
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            # The decoder widens its codes one code later than the encoder adds them.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        prefix = bytes([value])
    if prefix:
        emit(table[prefix], width)
    emit(end, width)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def make_gif():
    size = GIF_SIZE
    maps = coverage_maps(size)
    out = bytearray(b'GIF89a')
    # Logical screen with a global table of 256 greys (size field 7 = 2^8 entries).
    out += struct.pack('<HHBBB', size, size, 0xF7, BACKGROUND, 0)
    for i in range(256):
        out += bytes((i, i, i))
    # NETSCAPE2.0 application extension: loop count 0, repeat forever.
    out += b'\x21\xFF\x0BNETSCAPE2.0\x03\x01' + struct.pack('<H', 0) + b'\x00'
    for shown, factor, delay in frame_plan():
        level = [float(BACKGROUND)] * (size * size)
        for i in range(shown):
            grey = NEWEST_GREY if (i == shown - 1 and shown < len(TILES)) else TILE_GREY
            grey = BACKGROUND + (grey - BACKGROUND) * factor
            for (x, y), c in maps[i].items():
                k = y * size + x
                level[k] = max(level[k], BACKGROUND + (grey - BACKGROUND) * c)
        pixels = bytes(int(round(v)) for v in level)
        # Graphic control: disposal 1 (leave), no transparency; every frame covers the
        # whole picture, so each one replaces the previous entirely.
        out += b'\x21\xF9\x04' + struct.pack('<BHBB', 0x04, delay // 10, 0, 0)
        out += b'\x2C' + struct.pack('<HHHHB', 0, 0, size, size, 0)
        out.append(8)
        out += sub_blocks(lzw_encode(pixels, 8))
    out.append(0x3B)
    return bytes(out)


# --- PNG (https://www.w3.org/TR/png-3/) ------------------------------------------------------

def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def make_png():
    size = PNG_SIZE
    alpha = [0.0] * (size * size)
    for cov in coverage_maps(size):
        for (x, y), c in cov.items():
            k = y * size + x
            alpha[k] = max(alpha[k], c)
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None
        for x in range(size):
            a = int(round(alpha[y * size + x] * 255))
            raw += bytes((240, 240, 240, a)) if a else b'\x00\x00\x00\x00'
    ihdr = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr)
            + png_chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + png_chunk(b'IEND', b''))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', '..', 'ui')
    os.makedirs(target, exist_ok=True)
    for name, data in (('loading-logo.gif', make_gif()), ('loading-logo-static.png', make_png())):
        with open(os.path.join(target, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
