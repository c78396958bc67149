#!/usr/bin/env python3
"""Writes the seed inputs of the block index and multipart harnesses
(tests/fuzz/corpus/block_index and tests/fuzz/corpus/multipart): the cases
of the unit tables, laid out as the harnesses read their input.

    python3 tests/fuzz/make_delta_seeds.py

Inputs that a fuzzing run found stand beside these and are kept.
"""

import hashlib
import pathlib
import random
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def byte_table():
    # The rolling sum's byte table: splitmix64 from the format's seed.
    table = []
    state = 0x51756E6C69744978
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        table.append(((z ^ (z >> 31)) >> 32) & MASK32)
    return table


TABLE = byte_table()


def weak_sum(block):
    total = 0
    for byte in block:
        total = (total * 0x01000193 + TABLE[byte]) & MASK32
    return total


def block_index(new, block_size):
    out = b"QLBI\x01\x04\x08\x00" + struct.pack("<IQ", block_size, len(new))
    for at in range(0, len(new), block_size):
        block = new[at:at + block_size]
        out += struct.pack("<I", weak_sum(block)) + hashlib.sha256(block).digest()[:8]
    return out


def index_seed(seed, new, old, block_size=1024):
    index = block_index(new, block_size)
    return bytes([seed]) + struct.pack("<H", len(index)) + index + old


def multipart_body(boundary, pieces, size, new, crlf=True):
    end = b"\r\n" if crlf else b"\n"
    body = end
    for offset, length in pieces:
        body += b"--" + boundary + end + b"Content-Type: application/octet-stream" + end
        body += b"Content-Range: bytes %d-%d/%d" % (offset, offset + length - 1, size) + end + end
        body += new[offset:offset + length] + end
    return body + b"--" + boundary + b"--" + end


def multipart_seed(seed, format_bits, boundary_byte, lengths, fetched_bytes, body, named=b""):
    # lengths: (length, fetched) per piece of the new file.
    pieces = bytes(((length - 1) << 1) | int(fetched) for length, fetched in lengths)
    return bytes([seed, format_bits, boundary_byte, len(lengths) - 1]) + pieces + named + fetched_bytes + body


def write(folder, name, data):
    path = CORPUS / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)


def block_index_seeds():
    rng = random.Random(30)
    base = bytes(rng.getrandbits(8) for _ in range(5 * 1024 + 300))
    changed = bytearray(base)
    changed[2500:2600] = bytes(100)
    write("block_index", "unchanged", index_seed(1, base, base))
    write("block_index", "block_changed", index_seed(2, base, bytes(changed)))
    write("block_index", "inserted_at_start", index_seed(3, base, base[700:]))
    write("block_index", "removed_at_start", index_seed(4, base, b"inserted" * 40 + base))
    write("block_index", "inserted_in_middle", index_seed(5, base, base[:2000] + base[2300:]))
    write("block_index", "short_last_moved", index_seed(6, base, base + b"tail"))
    write("block_index", "repeated", index_seed(7, b"A" * 3072 + b"end", b"A" * 2500 + b"end"))
    write("block_index", "empty_old", index_seed(8, base, b""))
    write("block_index", "one_short_block", index_seed(9, base[:700], b"xx" + base[:700]))
    write("block_index", "empty_file", index_seed(10, b"", base[:100]))
    write("block_index", "larger_blocks", index_seed(11, base, base[1:], 2048))
    # The index's part read as a new file: raw bytes that the old file holds moved.
    moved = base[3000:4500] + b"new" + base[:2100]
    write("block_index", "raw_new_file", bytes([12]) + struct.pack("<H", len(moved)) + moved + base[:4600])
    # The control byte's four high bits repeat the old file past the finder's read-ahead.
    write("block_index", "old_file_repeated", index_seed(0xF5, base, bytes(changed[:3000]) + base[1000:3000]))


def multipart_seeds():
    # Pieces: 10 old, 20 fetched, 5 old, 3 fetched; the fetched bytes hold a near-delimiter.
    lengths = [(10, False), (20, True), (5, False), (3, True)]
    fetched = b"--00000000000000000001\r\n\r\n--\n"[:20] + b"x\ny"
    new = bytearray(38)
    new[10:30] = fetched[:20]
    new[35:38] = fetched[20:]
    new = bytes(new)
    asked = [(10, 20), (35, 3)]
    nginx = multipart_body(b"00000000000000000001", asked, 38, new)
    write("multipart", "nginx", multipart_seed(1, 0x0B, 1, lengths, fetched, nginx))
    apache = multipart_body(b"3d6b6a416f9b5", asked, 38, new, crlf=False)
    write("multipart", "apache_lf", multipart_seed(2, 0xF4, 3, lengths, fetched, apache))
    named = b'"a b:c"'
    quoted = multipart_body(b"a b:c", asked, 38, new)
    write("multipart", "quoted_boundary", multipart_seed(3, 0x21, 0x80 | len(named), lengths, fetched, quoted, named))
    swapped = multipart_body(b"B0", [(35, 3), (10, 20)], 38, new)
    write("multipart", "parts_swapped", multipart_seed(4, 0x01, 0, lengths, fetched, swapped))
    write("multipart", "part_not_asked", multipart_seed(5, 0x01, 0, lengths, fetched,
                                                       multipart_body(b"B0", asked + [(0, 5)], 38, new)))
    write("multipart", "part_too_long", multipart_seed(6, 0x01, 0, lengths, fetched,
                                                      multipart_body(b"B0", [(10, 20), (35, 4)], 38, new + b"!")))
    write("multipart", "cut_short", multipart_seed(7, 0x41, 0, lengths, fetched, nginx[:-30]))
    one = [(4, True)]
    write("multipart", "whole_range_of_all", multipart_seed(
        8, 0x03, 0, one, b"abcd", b"--B0\r\nContent-Range: bytes 0-9223372036854775807/*\r\n\r\nabcd\r\n--B0--\r\n"))
    write("multipart", "long_preamble", multipart_seed(
        9, 0x05, 0, one, b"wxyz", b"p" * 900 + b"\r\n" + multipart_body(b"B0", [(0, 4)], 4, b"wxyz")))


if __name__ == "__main__":
    block_index_seeds()
    multipart_seeds()
