"""Write scikit-learn's handwritten digits as a folder tree of image files.

    python tools/make_digits.py IMAGE_ROOT [--size 32]

The 1,797 scanned digits (8x8 pixels, 16 grey levels; UCI, CC BY 4.0) ship
inside scikit-learn, so nothing is downloaded. Each is written, dark ink on
light paper, upscaled to SIZE x SIZE, as IMAGE_ROOT/<digit>/digit-NNNN.png
(every fourth) or .jpg, the folders named "0" to "9" like many real datasets.
Running again rewrites nothing that is already as it should be and removes
digit files that the run did not write.
"""

import argparse
import io
import os
import re
import sys

import numpy as np
from PIL import Image

DEFAULT_SIZE = 32
PNG_EVERY = 4
_IMAGE_NAME = re.compile(r"digit-\d{4}\.(jpg|png)")


def _encode(pixels, size, fmt):
    # 16 grey levels to 0..255, ink dark; bicubic smooths the 8x8 blocks
    grey = (255 - pixels * (255 / 16)).round().astype(np.uint8)
    image = Image.fromarray(grey, "L").resize((size, size), Image.Resampling.BICUBIC)
    buffer = io.BytesIO()
    image.save(buffer, format="PNG" if fmt == "png" else "JPEG", quality=95)
    return buffer.getvalue()


def _write_if_changed(path, data):
    try:
        with open(path, "rb") as handle:
            if handle.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as handle:
        handle.write(data)


def make_digits(image_root, size=DEFAULT_SIZE, limit=None):
    """Write the digits (the first ``limit`` of them, or all) under ``image_root``.

    Returns the number of images written.
    """
    from sklearn.datasets import load_digits

    digits = load_digits()
    images, targets = digits.images[:limit], digits.target[:limit]
    written = {str(digit): set() for digit in range(10)}
    for number, (pixels, digit) in enumerate(zip(images, targets)):
        fmt = "png" if number % PNG_EVERY == 0 else "jpg"
        name = f"digit-{number:04d}.{fmt}"
        class_dir = os.path.join(image_root, str(digit))
        os.makedirs(class_dir, exist_ok=True)
        _write_if_changed(os.path.join(class_dir, name), _encode(pixels, size, fmt))
        written[str(digit)].add(name)
    for digit, names in written.items():
        class_dir = os.path.join(image_root, digit)
        if os.path.isdir(class_dir):
            for stale in set(os.listdir(class_dir)) - names:
                if _IMAGE_NAME.fullmatch(stale):
                    os.remove(os.path.join(class_dir, stale))
    return len(images)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image_root", metavar="IMAGE_ROOT", help="folder to write the tree into")
    parser.add_argument("--size", type=int, default=DEFAULT_SIZE, metavar="N",
                        help=f"side of the written images (default {DEFAULT_SIZE})")
    args = parser.parse_args(argv)
    if args.size < 8:
        parser.error("--size must be at least 8")
    print(f"{make_digits(args.image_root, args.size)} images under {args.image_root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
