"""The image core through both converters: a JPEG row is stored exactly when
TensorFlow decodes its bytes, images over the pixel limit are refused from
their header, the memory budget admits every image, and PNG rows are
re-encoded at the quality asked for."""

import base64
import contextlib
import functools
import io
import os
import random
import shutil
import subprocess
import struct
import threading
import zlib
from pathlib import Path

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image

from tavro.data_feeder import engine, shardsmith

from test_shardsmith import Dataset, dropped_line, png_bytes, png_file, read_examples, reports, shards


@pytest.fixture(autouse=True)
def private_scratch(tmp_path, monkeypatch):
    monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(tmp_path / "temp.jpg"))


@pytest.fixture(params=["engine", "create_tfrecords"])
def converter(request):
    return engine.convert if request.param == "engine" else shardsmith.create_tfrecords


# --------------------------------------------------------------------------
# Damaged JPEGs against TensorFlow's decoder
# --------------------------------------------------------------------------

# Written with libjpeg (40x24), as Pillow cannot: a YCCK image (CMYK input,
# jpeg_set_colorspace(JCS_YCCK)) and arithmetic-coded ones (arith_code, the
# second with jpeg_simple_progression too).
YCCK = base64.b64decode(
    "/9j/7gAOQWRvYmUAZAAAAAAC/9sAQwAIBgYHBgUIBwcHCQkICgwUDQwLCwwZEhMPFB0aHx4dGhwcICQuJyAiLCMcHCg3KSww"
    "MTQ0NB8nOT04MjwuMzQy/9sAQwEJCQkMCwwYDQ0YMiEcITIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIy"
    "MjIyMjIyMjIyMjIy/8AAFAgAGAAoBAEiAAIRAQMRAQQiAP/EAB8AAAEFAQEBAQEBAAAAAAAAAAABAgMEBQYHCAkKC//EALUQ"
    "AAIBAwMCBAMFBQQEAAABfQECAwAEEQUSITFBBhNRYQcicRQygZGhCCNCscEVUtHwJDNicoIJChYXGBkaJSYnKCkqNDU2Nzg5"
    "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6g4SFhoeIiYqSk5SVlpeYmZqio6Slpqeoqaqys7S1tre4ubrCw8TF"
    "xsfIycrS09TV1tfY2drh4uPk5ebn6Onq8fLz9PX29/j5+v/EAB8BAAMBAQEBAQEBAQEAAAAAAAABAgMEBQYHCAkKC//EALUR"
    "AAIBAgQEAwQHBQQEAAECdwABAgMRBAUhMQYSQVEHYXETIjKBCBRCkaGxwQkjM1LwFWJy0QoWJDThJfEXGBkaJicoKSo1Njc4"
    "OTpDREVGR0hJSlNUVVZXWFlaY2RlZmdoaWpzdHV2d3h5eoKDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLD"
    "xMXGx8jJytLT1NXW19jZ2uLj5OXm5+jp6vLz9PX29/j5+v/aAA4EAQACEQMRBAAAPwCP4gahPrOrwaVaspuLy4WCIO3y7nYA"
    "E+g561Z8e3sGjaLBpNpIwtrSBYIwSCxVVxkjA5OMnGOc1B4LjfUfFmoa/MrfZ9NiZIXJO3zpAV49cIXyO25T3qGwT/hJ/iNa"
    "rO4Nvp/+nTjcOdhGwdDnLlcj03UknZILq7fYs+DYIPDPhi91mdQ0dnbtJ5byhFdwPlQ57scKPcjiqnw5sMeZf31znG+a4uZX"
    "yBnJZ3LdPUnPqTUvja4WDS9G8KwGbzbki8nO47fKUEIpwvILgnrwYgcHINHiVn0X4dx2cT7bjVJBbKRPh0jHzyN0yVwAjD0k"
    "H0OjqEQ8IeBbTSCBHciIy3QXaSZnwz5I+9j7oOTwopNDiTw/8PFvGVlvNVJupM4+5nEQA9NvzfVzWb4kd/Fni+x0VHLC6nCy"
    "FWHEYy0jDPQhFY/hjnNT/EK9kuLiHStOjUvK6W9vBFgKCcKqr/dHQAduKbbkm+rBpJq+y/r+vUpeGDc+LPFF5rV2vlveSh/J"
    "yCIlGAiEYGdqhRnHO3J5NJcyr4r+IV3cWc32mytmWztyFQgpGfmI2/eDSF2ByeCOnQaVjdN4O8B3WqW/lpebBFZ7mX/WvgAr"
    "kclQS+0g5CHtzSeB7Wy8OeH59V1A4tbSEyupIPQcKuSPmJwoHckAVL4Hha00PVvEtwoEt/Iba2ygyIkPzEHOcF+CPWLvRUnj"
    "a4tfDnh2DRrRh9ms4REGPJY45Y4xyxyT7k0Um1cuEbq7WpX8Yk6t4ysdEjT5NJiwSF5MsoRzxn7u3yx0BDbuvFFN+HWlXOp3"
    "rX966z3F1K08spVcFmO5iMAY5J7fTpRT4Iz4W+HNrBcbUu7om8nBY/ffGAc9CECKR6g9aj8Jo+jeCbzWJwUudWm3ruJUmFMq"
    "noBklznuCtFFXUSU5L5f19xlTfMo+ev5f5kenzHxh46vdUMwmt2m8m0Zg4AgXiMru5GRhiMAbmJwORS67cJ4k+IAs4d62ukq"
    "LMBydplBPmNggYO47Dwc+UDkjGCiofA0eRrfimYj5T9gtwSOpw8h+v8AqwDnu2ah8KRf2z47udWuFV7fSI/NBfacTPlYxz7B"
    "2B7FB0ooqXJwd12/Q0UVYf47b7VrejeHIsCK1i+0zlZtw82ThQ6jjcqLuBOeJew6z+NrhrLQdN8ORsiS6k4nussu9Y48bB0J"
    "wznIIx/qyOeaKKYsQ8VfESztbhTJZwZubnOCNic4Of4S+xT7NRRRVUq9SEfck16No5qkIVJPninbTVD9Xmi8PfDmW1SVk1DV"
    "cWdvlFJKH/Wkk9V2bhnHBdenWiiiv//Z"
)
ARITHMETIC = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcp"
    "LDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIy"
    "MjIyMjIyMjIyMjIyMjL/yQARCAAYACgDASIAAhEBAxEB/8wACgAQEAUBEBEF/9oADAMBAAIRAxEAPwD9wOx3eKpa+Ez2I2xy"
    "B0AAOAGR0umaCDK4celOYHWBuRZsdFt4bOXE2FyMlAPE/wAhkiCr4OG09j/ONJt9bs2LVsJZTj3Q09tM01GkTFSp4eYpb89T"
    "E8vJ/BN7hy5nsOQL/X0auBM+WlFbDyGh0hyuBObMiWREgyBcl/ORRQCjr3ZGUIjcZwL81NNHu9w9XCA0HFDADZYlqUMjtKVk"
    "Rr1tMiqPaMu0HBm2l7CfWL1DxTsLWd9Om1SIuyn8r/bzdjyWAEY3J5gq8hrxWcdcz0hfgYHnUzGkecPm6iVAuTrTsGpuFvkM"
    "Dw3Hk9HSZokzUOey8V+AvCLUw8JRAvKs+AzXE5FMrO8R9e01ufG28eY9EQ+4QVkwn1Nonh32kAMnYxRr87IFK+ZqFvqGytjY"
    "APxtAMuX6ZcL06T9Ugo5aJKVY5Pql8cTE+XIcQtltH1O838O8MNa0XIZRfosiC/qhFZjKt7I3eNWj6jUoXIKfzmOq5wDfPwA"
    "jjYCKu3HGi9p16X3dJ2GCwBAsD04Pcsk0DdIbbElU2UY3FAVg+IFiT2UrgNNvKn1Y4HnA3H9MCAL+/vxOg8bGZvVwcqJSqyI"
    "Y5PbX+6tNbb/2Q=="
)
ARITHMETIC_PROGRESSIVE = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcp"
    "LDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIy"
    "MjIyMjIyMjIyMjIyMjL/ygARCAAYACgDASIAAhEBAxEB/8wABgAQARD/2gAMAwEAAhADEAAAAfuYJF7Wn4SnaWFurDSU1cH0"
    "EZCs/8wABBAF/9oACAEBAAEFAhXLocRiGq23rPqlDv8ACHdDpeI84lC3PwW9qbuMwtp9u5CLb+Wm1/ZsFoCHDP/MAAQRBf/a"
    "AAgBAwEBPwH9OOyx9XAY/8wABBEF/9oACAECAQE/AVfZthfqwMK2gP/MAAQQBf/aAAgBAQAGPwIDZ3VNPzYkoQ3285VqB44L"
    "gDhJH0BTMx1TBPrLSL0CK52AHrFBampl5vu6PZllw4FyQVNzP3XiFhhNWP/MAAQQBf/aAAgBAQABPyEk7KQ3wX9/l2HQgNuZ"
    "n5jiSiWidwTntvXQArO0BxeWSimqs6UwOv8A5oAWTU2GTumSi2+RIeFrTLVHFGepuErv6erxcUKd6BGs+5SYuvQQW+GEOv/a"
    "AAwDAQACAAMAAAAQGe5XsND/zAAEEQX/2gAIAQMBAT8QDPUJOL2dB7ACHK/eUH3NC8yWldSoz+DARICzX5fS/8wABBEF/9oA"
    "CAECAQE/EFAtmqI6HUOVwWghmkrhnhmDP7ESPXsU9U2/wP/MAAQQBf/aAAgBAQABPxDiwZcxiOgAEE2tsz/wYsAoLB1OLH05"
    "fdtxXIEK/wDISwPBqpbJpfz+BcGU7MGxLUI5lBReudk+jNn1J3u/uDrzcdbSHOO+W9ePWukKJmR+QtkdlbWGF+xB5/dTD+rU"
    "eqFjOTa5aSGbXZLoaO4lJR/rT7TpyFlRm0cykD73ZGOcNRYsdtUqzZ5HM1iC0WoaDQLLLID/2Q=="
)

# Two components of no known colour space (JCS_UNKNOWN input, 16x8): libjpeg
# reads it, but cannot make RGB of it.
TWO_COMPONENTS = base64.b64decode(
    "/9j/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/"
    "wAAOCAAIABACABEAAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQID"
    "AAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNk"
    "ZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl"
    "5ufo6erx8vP09fb3+Pn6/9oACgIAAAEAAD8A5Twl4f3sg8ojBGdo5boeT/n8hXN+F/Du5Ix5eFXAy3bnqPf/AAJ9K9Zhm0/w"
    "doMuqavKI7WNBtCfeldvuomTksefTgEnAyR6ld3tv4L8LS6zfweZswkNvvCtPI3CoM9O5PXCqTg4Ir//2Q=="
)


def picture(width=48, height=40, seed=1):
    """A gradient with noise: entropy data of a few hundred bytes a scan."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255 // width, y * 255 // height, (x + y) * 127 // (width + height)], -1)
    return np.clip(base + rng.integers(-40, 40, base.shape), 0, 255).astype(np.uint8)


def pillow_jpeg(mode="RGB", **options):
    buffer = io.BytesIO()
    Image.fromarray(picture()).convert(mode).save(buffer, format="JPEG", quality=90, **options)
    return buffer.getvalue()


def segments(data):
    """(marker, start, end) of the marker segments up to the first scan's data."""
    found, at = [], 2
    while at < len(data):
        marker = data[at + 1]
        (length,) = struct.unpack(">H", data[at + 2:at + 4])
        found.append((marker, at, at + 2 + length))
        at += 2 + length
        if marker == 0xDA:
            return found
    return found


def first(data, markers):
    return next(((start, end) for marker, start, end in segments(data) if marker in markers), None)


FRAMES = (0xC0, 0xC1, 0xC2, 0xC9, 0xCA)


def twelve_bit(data):
    """The frame header declares 12-bit samples (no encoder at hand writes them)."""
    start, _ = first(data, FRAMES)
    return data[:start + 4] + bytes([12]) + data[start + 5:]


SOURCES = {
    "baseline": pillow_jpeg(),
    "progressive": pillow_jpeg(progressive=True),
    "grey": pillow_jpeg("L"),
    "grey-progressive": pillow_jpeg("L", progressive=True),
    "cmyk": pillow_jpeg("CMYK"),
    "restart-markers": pillow_jpeg(restart_marker_blocks=1),
    "ycck": YCCK,
    "arithmetic": ARITHMETIC,
    "arithmetic-progressive": ARITHMETIC_PROGRESSIVE,
}


def patched(data, at, new, length=None):
    """The bytes with data[at:at + length] replaced by `new` (inserted when length is 0)."""
    length = len(new) if length is None else length
    return data[:at] + new + data[at + length:]


def damaged(data):
    """The ways a JPEG gets damaged, by name: cut short, bits flipped and bytes
    zeroed in its entropy data, broken tables and markers."""
    size, scan = len(data), segments(data)[-1][2]
    entropy = lambda fraction: scan + int((size - 2 - scan) * fraction)  # noqa: E731
    mid = entropy(0.5)
    out = {"intact": data, "no-end-marker": data[:-2], "cut-1": data[:-1], "cut-3": data[:-3],
           "cut-in-header": data[:scan - 3], "cut-at-scan": data[:scan]}
    for fraction in (0.05, 0.2, 0.4, 0.6, 0.8, 0.95, 0.99):
        out["cut-%g" % fraction] = data[:int(size * fraction)]
    for fraction in (0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.97):
        at = entropy(fraction)
        for bit in (0, 4, 7):
            out["flip-%g-bit%d" % (fraction, bit)] = patched(data, at, bytes([data[at] ^ 1 << bit]))
    for fraction in (0.0, 0.3, 0.6, 0.9):
        at = entropy(fraction)
        span = min(16, size - 2 - at)
        out["zero16-%g" % fraction] = patched(data, at, bytes(span))
        out["ff16-%g" % fraction] = patched(data, at, b"\xff" * span)
        out["zero-rest-%g" % fraction] = patched(data, at, bytes(size - 2 - at))
    out["zero-head"] = patched(data, 0, bytes(size // 2))
    out["all-zero"] = bytes(size)
    huffman = first(data, (0xC4,))
    if huffman:
        start, end = huffman
        out["huffman-overflow"] = patched(data, start + 5, bytes([255] * 16))
        out["huffman-empty"] = patched(data, start + 5, bytes(16))
        out["huffman-symbol"] = patched(data, start + 21, bytes([data[start + 21] ^ 0x55]))
        out["huffman-class"] = patched(data, start + 4, b"\x37")
        out["huffman-missing"] = patched(data, start, b"", end - start)
    else:  # arithmetic coding: conditioning tables instead
        start, end = first(data, (0xCC,))
        out["conditioning-missing"] = patched(data, start, b"", end - start)
    start, end = first(data, (0xDB,))
    out["quantization-missing"] = patched(data, start, b"", end - start)
    start, _ = first(data, FRAMES)
    out["zero-height"] = patched(data, start + 5, b"\0\0")
    out["width-256"] = patched(data, start + 7, b"\x01\x00")
    out["five-components"] = patched(data, start + 9, b"\x05")
    out["twelve-bit"] = twelve_bit(data)
    for code in (0xD0, 0xD3, 0xD9, 0xC4, 0xE1, 0xDA, 0xD8, 0x01):
        out["insert-ff%02x" % code] = patched(data, mid, bytes([0xFF, code]), 0)
        out["replace-ff%02x" % code] = patched(data, mid, bytes([0xFF, code]))
    out["no-start-marker"] = data[2:]
    out["two-start-markers"] = data[:2] + data
    out["trailing-garbage"] = data + b"garbage" * 5
    out["trailing-copy"] = data + data
    out["early-end-marker"] = data[:mid] + b"\xff\xd9"
    return out


def corpus():
    """(id, bytes) of every damaged source, each distinct content once."""
    cases, seen = [("two-components:intact", TWO_COMPONENTS)], {TWO_COMPONENTS}
    for source, data in SOURCES.items():
        for damage, content in damaged(data).items():
            if content not in seen:
                seen.add(content)
                cases.append(("{}:{}".format(source, damage), content))
    return cases


CORPUS = corpus()


# ---------------------------------------------------------------- a seeded table of edits


def entropy_end(data, at):
    """Where the entropy-coded data that starts at `at` ends: at the first marker
    other than a stuffed byte or a restart marker."""
    while at < len(data) - 1:
        if data[at] == 0xFF and data[at + 1] not in (0x00, 0xFF) and not 0xD0 <= data[at + 1] <= 0xD7:
            return at
        at += 1
    return len(data)


def scans(data):
    """(start, end) of each scan: its SOS segment and entropy data, with the
    table segments that come between it and the scan before."""
    found, at = [], segments(data)[-1][1]
    while at < len(data) - 1 and data[at] == 0xFF:
        start = at
        while data[at + 1] != 0xDA:  # tables between scans
            if data[at + 1] == 0xD9:
                return found
            (length,) = struct.unpack(">H", data[at + 2:at + 4])
            at += 2 + length
        (length,) = struct.unpack(">H", data[at + 2:at + 4])
        at = entropy_end(data, at + 2 + length)
        found.append((start, at))
    return found


def sampled(data, factors):
    """The frame header with the components' sampling factors replaced (bytes hv)."""
    start, _ = first(data, FRAMES)
    out = bytearray(data)
    for index, factor in enumerate(factors[:data[start + 9]]):
        out[start + 11 + 3 * index] = factor
    return bytes(out)


def restart_segment(interval):
    return b"\xff\xdd\x00\x04" + struct.pack(">H", interval)


def edited(seed):
    """(id, bytes) of the seeded edits of the sources, in families: bytes put in
    or taken out near the start, marker and segment-length edits, edits of the
    quantization, Huffman and frame segments, sampling factors, restart
    intervals, and scans repeated or removed."""
    rng = random.Random(seed)
    cases = []
    progressive = SOURCES["progressive"]
    for source, data in SOURCES.items():
        def add(family, content):
            cases.append(("{}:{}-{}".format(source, family, len(cases)), content))

        marked = segments(data)
        for _ in range(6):
            at, count = rng.randrange(2, 10), rng.randrange(1, 4)
            add("insert", patched(data, at, bytes(rng.randrange(256) for _ in range(count)), 0))
        add("insert-ff", patched(data, 2, b"\xff", 0))
        add("insert-zero", patched(data, 2, b"\0", 0))
        for _ in range(4):
            at = rng.randrange(0, 12)
            add("remove", patched(data, at, b"", rng.randrange(1, 4)))
        for _ in range(6):
            marker, start, end = rng.choice(marked)
            add("marker", patched(data, start + 1, bytes([rng.choice([rng.randrange(256), 0xC0 + rng.randrange(63)])])))
        for _ in range(8):
            marker, start, end = rng.choice(marked)
            (length,) = struct.unpack(">H", data[start + 2:start + 4])
            new = rng.choice([0, 1, 2, length - 1, length + 1, length + rng.randrange(2, 40),
                              max(2, length - rng.randrange(2, 20)), 0xFFFF])
            add("length", patched(data, start + 2, struct.pack(">H", new % 0x10000)))
        for markers, body in (((0xDB,), "dqt"), ((0xC4,), "dht"), (FRAMES, "sof")):
            found = first(data, markers)
            if not found:
                continue
            start, end = found
            for _ in range(10):
                at = rng.randrange(start + 4, end)
                add(body, patched(data, at, bytes([rng.choice([0, 1, 0xFF, rng.randrange(256),
                                                              data[at] ^ 1 << rng.randrange(8)])])))
        start, end = first(data, FRAMES)
        for _ in range(4):
            height, width = rng.randrange(1, 200), rng.randrange(1, 200)
            add("size", patched(data, start + 5, struct.pack(">HH", height, width)))
        add("precision", patched(data, start + 4, bytes([rng.choice([0, 7, 9, 16])])))
        for _ in range(8):
            add("sampling", sampled(data, [rng.randrange(1, 5) * 16 + rng.randrange(1, 5) for _ in range(4)]))
        for factors in ([0x21, 0x11, 0x11], [0x31, 0x11, 0x11], [0x31, 0x21, 0x11], [0x13, 0x12, 0x11],
                        [0x33, 0x22, 0x11], [0x42, 0x21, 0x31], [0x22, 0x22, 0x22], [0x44, 0x22, 0x11],
                        [0x12, 0x21, 0x11], [0x05, 0x11, 0x11]):
            add("sampling", sampled(data, factors))
        sof_start = start
        for interval in (0, 1, 2, 7, rng.randrange(3, 60), 0xFFFF):
            add("restart", patched(data, sof_start, restart_segment(interval), 0))
        found = first(data, (0xDD,))
        if found:
            add("restart-removed", patched(data, found[0], b"", found[1] - found[0]))
            add("restart-changed", patched(data, found[0] + 4, struct.pack(">H", rng.randrange(2, 9))))
        parts = scans(data)
        for _ in range(3):
            start, end = rng.choice(parts)
            add("scan-repeated", data[:end] + data[start:end] * rng.choice([1, 5, 40]) + data[end:])
        if len(parts) > 1:
            for _ in range(3):
                start, end = rng.choice(parts)
                add("scan-removed", patched(data, start, b"", end - start))
    parts = scans(progressive)
    start, end = parts[-1]
    for count in (100, 499):
        cases.append(("progressive:scans-{}".format(count),
                      progressive[:end] + progressive[start:end] * (count - len(parts)) + progressive[end:]))
    seen = {content for _, content in CORPUS}
    unique = []
    for case_id, content in cases:
        if content not in seen:
            seen.add(content)
            unique.append((case_id, content))
    return unique


EDITED = edited(2024)


def tensorflow_shape(content):
    """The shape decode_jpeg gives the bytes, as the reader calls it; None if it refuses them."""
    try:
        return tuple(tf.io.decode_jpeg(content, channels=3).shape)
    except tf.errors.InvalidArgumentError:
        return None


def converted(tmp_path_factory, cases):
    """Every case as a training row, converted by both converters:
    {converter: ({stored bytes: shape}, {label: report line}, dataset)}."""
    outcomes = {}
    for name, convert in (("engine", engine.convert), ("create_tfrecords", shardsmith.create_tfrecords)):
        data = Dataset(tmp_path_factory.mktemp(name))
        for label, (case_id, content) in enumerate(cases):
            data.add("cat", "{:04d}.jpg".format(label), True, content)
        capture = io.StringIO()
        original, shardsmith._PNG_CONVERT_PATH = shardsmith._PNG_CONVERT_PATH, str(data.root / "t.jpg")
        try:
            with contextlib.redirect_stderr(capture), contextlib.redirect_stdout(io.StringIO()):
                data.convert(["cat"], convert)
        finally:
            shardsmith._PNG_CONVERT_PATH = original
        stored = {record["image_raw"]: (record["image/height"], record["image/width"], record["image/depth"])
                  for shard in shards(data.out, "train") for record in shard}
        statistics = read_examples(data.out / "statistics" / "cat.tfrecord")
        assert len(statistics) == len(stored)
        lines = {}
        for line in reports(capture.getvalue()):
            if line.startswith("shardsmith: dropped row "):
                lines[int(line.split()[3])] = line
        outcomes[name] = (stored, lines, data)
    return outcomes


@pytest.fixture(scope="module")
def converted_corpus(tmp_path_factory):
    return converted(tmp_path_factory, CORPUS)


@pytest.fixture(scope="module")
def converted_edits(tmp_path_factory):
    return converted(tmp_path_factory, EDITED)


class TestTensorFlowDecodability:
    def test_corpus_holds_both_outcomes_for_every_source(self):
        for source in SOURCES:
            decoded = [tensorflow_shape(content) is not None for case_id, content in CORPUS
                       if case_id.startswith(source + ":")]
            assert any(decoded) and not all(decoded), source

    @pytest.mark.parametrize("name", ["engine", "create_tfrecords"])
    @pytest.mark.parametrize("label", range(len(CORPUS)), ids=[case_id for case_id, _ in CORPUS])
    def test_row_is_stored_exactly_when_tensorflow_decodes_it(self, converted_corpus, name, label):
        stored, lines, data = converted_corpus[name]
        content = CORPUS[label][1]
        expected = tensorflow_shape(content)
        assert stored.get(content) == expected
        if expected is None:
            # Data that ends early is named so; other damage gets libjpeg's words.
            truncated = dropped_line(label, data.path(label), "truncated JPEG",
                                     "ValueError: Premature end of JPEG file")
            damage = CORPUS[label][0].split(":")[1]
            if damage.startswith(("cut-", "no-end")):
                assert lines[label] == truncated
            else:
                undecodable = dropped_line(label, data.path(label), "cannot decode image", "ValueError: ")
                assert lines[label] == truncated or lines[label].startswith(undecodable)
        else:
            assert label not in lines

    @pytest.mark.parametrize("name", ["engine", "create_tfrecords"])
    @pytest.mark.parametrize("label", range(len(EDITED)), ids=[case_id for case_id, _ in EDITED])
    def test_edited_row_is_stored_exactly_when_tensorflow_decodes_it(self, converted_edits, name, label):
        stored, lines, data = converted_edits[name]
        content = EDITED[label][1]
        expected = tensorflow_shape(content)
        assert stored.get(content) == expected
        if expected is None:
            assert any(lines[label].startswith(dropped_line(label, data.path(label), words, "ValueError: "))
                       for words in ("cannot decode image", "truncated JPEG"))
        else:
            assert label not in lines

    @pytest.mark.parametrize("content, reason", [
        # libjpeg skips stray bytes before the first marker; TensorFlow's format check does not
        (patched(SOURCES["baseline"], 2, b"\0", 0), "Not a JPEG file: no marker right after the start of image"),
        (patched(SOURCES["progressive"], 2, b"\xd8", 0), "Not a JPEG file: no marker right after the start of image"),
        (sampled(SOURCES["baseline"], [0x31, 0x21, 0x11]), "Fractional sampling not implemented yet"),
        (sampled(SOURCES["cmyk"], [0x11, 0x13, 0x12, 0x11]), "Fractional sampling not implemented yet"),
    ], ids=["stray-byte", "stray-start", "fractional-3-2", "fractional-cmyk"])
    def test_refusal_tensorflow_makes_before_decoding_is_named(self, tmp_path, capsys, converter, content,
                                                               reason):
        assert tensorflow_shape(content) is None
        data = Dataset(tmp_path)
        bad = data.add("cat", "bad.jpg", True, content)
        data.convert(["cat"], converter)
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            bad, data.path(bad), "cannot decode image", "ValueError: " + reason)

    def test_edit_table_holds_both_outcomes_for_every_family(self):
        outcomes = {}
        for case_id, content in EDITED:
            family = case_id.split(":")[1].rsplit("-", 1)[0]
            outcomes.setdefault(family, set()).add(tensorflow_shape(content) is not None)
        for family in ("insert", "marker", "length", "dht", "sof", "sampling", "scan-repeated"):
            assert outcomes[family] == {True, False}, family

    def test_stored_rows_read_back_through_the_reader(self, converted_corpus):
        from tavro.data_feeder import reader

        _, _, data = converted_corpus["engine"]
        images = list(reader.read_split(str(data.out), "train").as_numpy_iterator())
        assert len(images) == len(converted_corpus["engine"][0])


# --------------------------------------------------------------------------
# Decompression bombs and the memory budget
# --------------------------------------------------------------------------


def declared_jpeg(width, height):
    """A small JPEG whose header declares the given size: decoding would run out of data."""
    content = pillow_jpeg()
    start, _ = first(content, FRAMES)
    return patched(content, start + 5, struct.pack(">HH", height, width))


def declared_png(width, height, grey=False):
    """A PNG whose header declares the given size over one row of data."""
    small = png_file(np.zeros((1, 1, 3), np.uint8), 2, 8)
    header = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 0 if grey else 2, 0, 0, 0)
    return small[:12] + header + struct.pack(">I", zlib.crc32(header)) + small[33:]


def declared_of(content, width, height):
    start, _ = first(content, FRAMES)
    return patched(content, start + 5, struct.pack(">HH", height, width))


# Bombs beyond what TensorFlow decodes: refused from their header by default.
BOMBS = [
    ("jpeg", "bomb.jpg", declared_jpeg(16000, 12000), "16000x12000 pixels of 3 components"),
    ("png", "bomb.png", declared_png(14000, 13000), "14000x13000 pixels of 3 components"),
    ("grey-png", "grey.png", declared_png(24000, 23000, grey=True), "24000x23000 pixels of 1 component"),
]

TOO_LARGE = ("ValueError: {}; TensorFlow decodes JPEG images of fewer than 536870912 samples "
             "(width x height x components)")

# TensorFlow refuses an image of 2**29 samples or more, counting the
# components of the JPEG itself: (name, bytes, stored by default).
SAMPLE_RULE = [
    # 12032x9024, a 108-megapixel phone camera's photo
    ("phone-photo", declared_jpeg(12032, 9024), True),
    # 4 x 11586**2 is just over 2**29, 3 x 11586**2 well under
    ("cmyk-over", declared_of(pillow_jpeg("CMYK"), 11586, 11586), False),
    # 13400**2 is over 2**29 / 3 (as a colour image it would be refused)
    ("grey-under", declared_of(pillow_jpeg("L"), 13400, 13400), True),
    ("grey-over", declared_of(pillow_jpeg("L"), 23171, 23171), False),
]


@functools.lru_cache(maxsize=None)
def large_image_shape(name):
    """decode_jpeg's shape of a SAMPLE_RULE image, decoded once (hundreds of MB)."""
    return tensorflow_shape(dict((case[0], case[1]) for case in SAMPLE_RULE)[name])


class TestPixelLimit:
    @pytest.mark.parametrize("kind, name, content, size", BOMBS, ids=[case[0] for case in BOMBS])
    def test_image_tensorflow_cannot_decode_is_refused_from_its_header(self, tmp_path, capsys, converter,
                                                                       kind, name, content, size):
        data = Dataset(tmp_path)
        data.add("cat", "ok.jpg", True, pillow_jpeg())
        bad = data.add("cat", name, True, content)
        data.convert(["cat"], converter)
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            bad, data.path(bad), "image too large to read back", TOO_LARGE.format(size))
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]

    def test_default_limit_decodes_what_the_header_declares(self, tmp_path, capsys):
        # libjpeg makes up the missing data of a bomb, as TensorFlow reads it back.
        data = Dataset(tmp_path)
        jpeg = data.add("cat", "bomb.jpg", True, declared_jpeg(10000, 8948))
        png = data.add("cat", "bomb.png", True, declared_png(9460, 9460))
        data.convert(["cat"], engine.convert)
        (record,) = shards(data.out, "train")[jpeg]
        assert record["image_raw"] == declared_jpeg(10000, 8948)
        assert (record["image/height"], record["image/width"], record["image/depth"]) == (8948, 10000, 3)
        assert reports(capsys.readouterr().err)[0].startswith(
            dropped_line(png, data.path(png), "cannot decode image", "ValueError: "))

    @pytest.mark.parametrize("name, content, stored", SAMPLE_RULE, ids=[case[0] for case in SAMPLE_RULE])
    def test_default_stores_exactly_what_tensorflow_decodes_by_its_sample_rule(
            self, tmp_path, capsys, converter, name, content, stored):
        if stored and converter is shardsmith.create_tfrecords and name != "phone-photo":
            pytest.skip("one large decode per case is enough")
        expected = large_image_shape(name)
        assert (expected is not None) == stored
        data = Dataset(tmp_path)
        data.add("cat", "big.jpg", True, content)
        data.convert(["cat"], converter)
        records = [record for shard in shards(data.out, "train") for record in shard]
        if stored:
            (record,) = records
            assert (record["image/height"], record["image/width"], record["image/depth"]) == expected
        else:
            assert records == []
            assert "image too large to read back" in reports(capsys.readouterr().err)[0]

    def test_engine_limit_is_a_setting(self, tmp_path, capsys):
        data = Dataset(tmp_path)
        data.add("cat", "small.jpg", True, pillow_jpeg_of(10, 10))
        large = data.add("cat", "large.png", True, png_bytes(11, 10))
        data.convert(["cat"], lambda *args: engine.convert(*args, max_image_pixels=100))
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            large, data.path(large), "image over the pixel limit",
            "ValueError: 11x10 pixels, over the limit of 100 (--max-image-pixels; a decompression bomb?)")
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]


# --------------------------------------------------------------------------
# The file size limit and the scan limit
# --------------------------------------------------------------------------


def sparse_file(path, size):
    """A file of `size` bytes that takes no disk: a hole, read back as zeros."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as handle:
        handle.truncate(size)


OVER_SIZE = ("ValueError: {} bytes, over the limit of {} (--max-image-bytes; a record must stay "
             "under 2 GiB to be read back)")


class TestFileSizeLimit:
    @pytest.mark.parametrize("name", ["huge.jpg", "huge.png"])
    def test_file_whose_record_could_not_be_read_back_is_refused_from_its_size(self, tmp_path, capsys,
                                                                               converter, name):
        data = Dataset(tmp_path)
        data.add("cat", "ok.jpg", True, pillow_jpeg())
        bad = data.add("cat", name, True)
        sparse_file(Path(data.path(bad)), (2 << 30) + 200 * (1 << 20))
        data.convert(["cat"], converter)
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            bad, data.path(bad), "image file over the size limit",
            OVER_SIZE.format((2 << 30) + 200 * (1 << 20), (1 << 31) - (1 << 20)))
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]

    def test_limit_is_a_setting_up_to_the_byte(self, tmp_path, capsys):
        data = Dataset(tmp_path)
        jpeg = pillow_jpeg()
        data.add("cat", "a.jpg", True, jpeg)
        data.add("cat", "b.jpg", True, jpeg + b"\0")  # data after the end: TensorFlow ignores it
        data.convert(["cat"], lambda *args: engine.convert(*args, max_image_bytes=len(jpeg)))
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            1, data.path(1), "image file over the size limit", OVER_SIZE.format(len(jpeg) + 1, len(jpeg)))
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]
        data.convert(["cat"], lambda *args: engine.convert(*args, max_image_bytes=None))
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 1, 0, 0]

    def test_command_line_flag_and_completion_record(self, tmp_path, capsys):
        import json

        from tavro.data_feeder.__main__ import main

        data = Dataset(tmp_path)
        data.add("cat", "a.jpg", True, pillow_jpeg())
        data.add("cat", "b.jpg", True, pillow_jpeg_of(300, 200))
        meta_json, dataset_csv = data.files(["cat"])
        assert main(["--max-image-bytes", "8K", "--no-shuffle", meta_json, dataset_csv, str(data.out)]) == 3
        assert "image file over the size limit" in capsys.readouterr().err
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]
        record = json.loads((data.out / "conversion.json").read_text())
        assert (record["arguments"]["max_image_bytes"], record["arguments"]["max_jpeg_scans"]) == (8192, 500)


class BitWriter:
    """Entropy-coded bits, 0xFF bytes stuffed, the last byte padded with ones."""

    def __init__(self):
        self.out, self.value, self.count = bytearray(), 0, 0

    def write(self, bits, length):
        for shift in range(length - 1, -1, -1):
            self.value = self.value << 1 | (bits >> shift & 1)
            self.count += 1
            if self.count == 8:
                self.out += b"\xff\x00" if self.value == 0xFF else bytes([self.value])
                self.value, self.count = 0, 0

    def finish(self):
        if self.count:
            self.write((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def scan_bomb(width, height, scans):
    """A grey progressive JPEG of `scans` scans over the whole image: a DC scan,
    a first AC scan, then refinement scans, each coded in a few bytes as runs
    of empty blocks, each costing the decoder a pass over every block."""
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    def scan(ss, se, ah, al, coded):
        return segment(0xDA, bytes([1, 1, 0x00, ss, se, ah << 4 | al])) + coded

    blocks = -(-width // 8) * -(-height // 8)
    dc = BitWriter()
    for _ in range(blocks):
        dc.write(0, 1)  # no DC difference
    runs, left = BitWriter(), blocks
    while left:  # end-of-band runs: symbol r << 4 (a 4-bit code r), then r bits
        run = min(left, 32767)
        r = run.bit_length() - 1
        runs.write(r, 4)
        runs.write(run - (1 << r), r)
        left -= run
    runs = runs.finish()
    return b"".join([
        b"\xff\xd8", segment(0xDB, bytes(1) + bytes([1] * 64)),
        segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0])),
        segment(0xC4, bytes([0x00, 1]) + bytes(16)),
        segment(0xC4, bytes([0x10, 0, 0, 0, 15]) + bytes(12) + bytes(r << 4 for r in range(15))),
        scan(0, 0, 0, 0, dc.finish()), scan(1, 63, 0, 1, runs),
        *[scan(1, 63, 1, 0, runs)] * (scans - 2), b"\xff\xd9"])


class TestScanLimit:
    def test_scan_bomb_is_dropped_with_its_reason(self, tmp_path, capsys, converter):
        data = Dataset(tmp_path)
        data.add("cat", "limit.jpg", True, scan_bomb(64, 48, 500))
        bomb = data.add("cat", "bomb.jpg", True, scan_bomb(64, 48, 501))
        # TensorFlow decodes both; each scan costs it a pass at every read
        assert tensorflow_shape(data.content(bomb)) == (48, 64, 3)
        data.convert(["cat"], converter)
        assert reports(capsys.readouterr().err)[0] == dropped_line(
            bomb, data.path(bomb), "JPEG over the scan limit", "ValueError: more than 500 scans (--max-jpeg-scans)")
        assert [len(shard) for shard in shards(data.out, "train")] == [1, 0, 0, 0]

    @pytest.mark.parametrize("limit, stored", [(None, [1, 1, 1, 0]), (20, [1, 1, 0, 0]), (1, [0, 0, 0, 0])])
    def test_limit_is_a_setting(self, tmp_path, capsys, limit, stored):
        data = Dataset(tmp_path)
        for scans in (2, 20, 21):
            data.add("cat", "{}.jpg".format(scans), True, scan_bomb(40, 24, scans))
        data.convert(["cat"], lambda *args: engine.convert(*args, max_jpeg_scans=limit))
        assert [len(shard) for shard in shards(data.out, "train")] == stored
        for record in (record for shard in shards(data.out, "train") for record in shard):
            assert tensorflow_shape(record["image_raw"]) == (24, 40, 3)

    def test_sigint_ends_the_command_during_one_slow_decode(self, tmp_path):
        import signal
        import sys
        import time

        data = Dataset(tmp_path)
        # a minute of decoding without the limit
        data.add("cat", "slow.jpg", True, scan_bomb(4000, 4000, 3000))
        meta_json, dataset_csv = data.files(["cat"])
        process = subprocess.Popen(
            [sys.executable, "-m", "tavro.data_feeder", "--max-jpeg-scans", "0", "--workers", "2",
             meta_json, dataset_csv, str(data.out)],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 120
            while not (data.out / ".incomplete").exists():
                assert process.poll() is None, process.communicate()
                assert time.monotonic() < deadline, "the conversion never started"
                time.sleep(0.05)
            time.sleep(1.5)  # well into the decode
            assert process.poll() is None
            process.send_signal(signal.SIGINT)
            sent = time.monotonic()
            out, err = process.communicate(timeout=30)
            took = time.monotonic() - sent
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        assert process.returncode == 130, err
        assert err.splitlines()[-1] == "python -m tavro.data_feeder: interrupted"
        assert took < 2, took
        assert not (data.out / ".incomplete").exists()


def pillow_jpeg_of(width, height, seed=0, mode="RGB"):
    buffer = io.BytesIO()
    Image.fromarray(picture(width, height, seed)).convert(mode).save(buffer, format="JPEG")
    return buffer.getvalue()


def mixed_rows(data):
    """JPEGs and PNGs of several sizes, interlaced PNGs among them."""
    for label in range(24):
        width, height = 20 + 7 * label, 15 + 5 * (label % 4)
        if label % 3 == 0:
            content = pillow_jpeg_of(width, height, label, "L" if label % 2 else "RGB")
        elif label % 3 == 1:
            content = png_bytes(width, height, seed=label)
        else:
            buffer = io.BytesIO()
            Image.fromarray(picture(width, height, label)).save(buffer, format="PNG", interlace=1)
            content = buffer.getvalue()
        data.add("cat" if label % 2 else "dog", "{:02d}.{}".format(label, "jpg" if label % 3 == 0 else "png"),
                 label % 5 != 0, content)
    return data


def output_files(out):
    return {path.relative_to(out): path.read_bytes() for path in sorted(out.rglob("*")) if path.is_file()}


class TestMemoryBudget:
    @pytest.mark.parametrize("budget", [1, 4096, None], ids=["one-byte", "small", "default"])
    def test_any_budget_converts_every_row_as_the_default_does(self, tmp_path, budget):
        data = mixed_rows(Dataset(tmp_path))
        meta_json, dataset_csv = data.files(["cat", "dog"])
        results = {}
        for name, options in (("default", {}), ("budget", {"memory_budget": budget})):
            out = tmp_path / name
            out.mkdir()
            # A budget that could deadlock would hang here: run it where a time-out sees it.
            finished = []
            worker = threading.Thread(daemon=True, target=lambda: finished.append(
                engine.convert(meta_json, dataset_csv, str(out), workers=8, **options)))
            worker.start()
            worker.join(120)
            assert finished, "the conversion did not finish"
            results[name] = output_files(out)
        assert results["budget"] == results["default"]
        assert sum(len(read_examples(tmp_path / "default" / name)) for name in results["default"]
                   if "statistics" not in str(name) and str(name).endswith(".tfrecord")) == 24

    @pytest.mark.parametrize("sanitizer", [None, "thread"], ids=["plain", "thread-sanitizer"])
    def test_budget_stress_holds_the_bound_and_never_hangs(self, tmp_path, sanitizer):
        compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
        if not compiler:
            pytest.skip("no C++ compiler")
        root = Path(__file__).resolve().parents[1]
        binary = tmp_path / "memory_budget_stress"
        flags = ["-fsanitize=" + sanitizer, "-g"] if sanitizer else []
        build = subprocess.run(
            [compiler, "-std=c++20", "-O1", *flags, "-I", str(root / "src"),
             str(root / "tests" / "native" / "memory_budget_stress.cpp"), "-pthread", "-o", str(binary)],
            capture_output=True, text=True, timeout=300)
        if build.returncode and sanitizer and "tsan" in build.stderr:
            pytest.skip("no ThreadSanitizer runtime")
        assert build.returncode == 0, build.stderr
        run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "ThreadSanitizer" not in run.stderr

    @pytest.mark.parametrize("options, error", [
        ({"memory_budget": 0}, ValueError), ({"memory_budget": -5}, ValueError),
        ({"memory_budget": 1.5}, TypeError), ({"max_image_pixels": 0}, ValueError),
        ({"max_image_pixels": "many"}, TypeError), ({"jpeg_quality": 0}, ValueError),
        ({"jpeg_quality": 101}, ValueError), ({"jpeg_quality": True}, TypeError),
        ({"max_image_bytes": 0}, ValueError), ({"max_image_bytes": "2G"}, TypeError),
        ({"max_jpeg_scans": 0}, ValueError), ({"max_jpeg_scans": 2.5}, TypeError),
    ])
    def test_bad_settings_raise_before_any_file_is_written(self, tmp_path, options, error):
        data = Dataset(tmp_path)
        data.add("cat", "a.jpg", True, pillow_jpeg())
        with pytest.raises(error):
            data.convert(["cat"], lambda *args: engine.convert(*args, **options))
        assert list(data.out.iterdir()) == []


# --------------------------------------------------------------------------
# The quality of re-encoded PNGs
# --------------------------------------------------------------------------


def pillow_saved(content, **options):
    buffer = io.BytesIO()
    Image.open(io.BytesIO(content)).save(buffer, format="JPEG", **options)
    return buffer.getvalue()


class TestJpegQuality:
    @pytest.mark.parametrize("quality", [1, 40, 75, 95, 100])
    def test_quality_changes_the_stored_bytes_of_png_rows_only(self, tmp_path, quality):
        data = Dataset(tmp_path)
        png = png_bytes(33, 21, seed=5)
        jpeg = pillow_jpeg()
        data.add("cat", "a.png", True, png)
        data.add("cat", "b.jpg", True, jpeg)
        data.convert(["cat"], lambda *args: engine.convert(*args, jpeg_quality=quality))
        first_shard, second_shard = shards(data.out, "train")[:2]
        (png_record,), (jpeg_record,) = first_shard, second_shard
        assert jpeg_record["image_raw"] == jpeg
        # As an image library saves the picture at that quality.
        assert png_record["image_raw"] == pillow_saved(png, quality=quality)
        assert (png_record["image_raw"] == pillow_saved(png)) == (quality == 75)
        decoded = tf.io.decode_jpeg(png_record["image_raw"], channels=3).numpy().astype(int)
        assert decoded.shape == (21, 33, 3)
