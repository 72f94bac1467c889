"""Generate a small dataset of coloured patterns (a fixture of the example tools' tests).

    python tools/make_example.py OUT_DIR [--seed N]

Writes OUT_DIR/images/<class>/<class>-NNN.{jpg,png}, OUT_DIR/meta.json and
OUT_DIR/dataset.csv (columns image_name, annotation_name, train_only). Four
classes, each a dominant colour with its own pattern plus noise, so that a
tiny network tells them apart. The same seed and OUT_DIR give byte-identical
files; running again overwrites the earlier output.
"""

import argparse
import csv
import io
import json
import os
import re
import sys

import numpy as np
from PIL import Image

# class name -> dominant RGB colour; each class also has its own pattern
CLASSES = {
    "blue_checks": (40, 70, 200),
    "green_stripes": (40, 170, 60),
    "red_discs": (200, 40, 40),
    "yellow_crosses": (220, 200, 40),
}
SIDES = (48, 64, 80, 96)
PNG_SHARE = 0.25
TRAIN_PER_CLASS = 40
TEST_PER_CLASS = 12
_IMAGE_NAME = re.compile(r"[a-z_]+-\d{3,}\.(jpg|png)")


def _pattern_mask(name, height, width, rng):
    """Boolean mask of the class's pattern, with random scale and phase."""
    rows, cols = np.mgrid[0:height, 0:width]
    if name == "blue_checks":
        cell = int(rng.integers(6, 14))
        return ((rows + int(rng.integers(cell))) // cell
                + (cols + int(rng.integers(cell))) // cell) % 2 == 0
    if name == "green_stripes":
        period = int(rng.integers(6, 16))
        angle = rng.uniform(0, np.pi)
        along = rows * np.sin(angle) + cols * np.cos(angle)
        return (along // (period / 2)) % 2 == 0
    if name == "red_discs":
        mask = np.zeros((height, width), bool)
        for _ in range(int(rng.integers(2, 5))):
            cy, cx = rng.uniform(0, height), rng.uniform(0, width)
            radius = rng.uniform(0.1, 0.25) * min(height, width)
            mask |= (rows - cy) ** 2 + (cols - cx) ** 2 < radius ** 2
        return mask
    if name == "yellow_crosses":
        thickness = max(2, int(rng.uniform(0.08, 0.15) * min(height, width)))
        cy = int(rng.integers(height // 4, 3 * height // 4))
        cx = int(rng.integers(width // 4, 3 * width // 4))
        return (abs(rows - cy) < thickness) | (abs(cols - cx) < thickness)
    raise ValueError(name)


def make_image(name, rng):
    """An RGB uint8 array of class ``name``: its colour, its pattern, noise."""
    height, width = int(rng.choice(SIDES)), int(rng.choice(SIDES))
    colour = np.array(CLASSES[name], float) + rng.normal(0, 12, 3)
    image = np.empty((height, width, 3))
    image[:] = colour
    image[_pattern_mask(name, height, width, rng)] = colour * 0.45 + 255 * 0.45
    image += rng.normal(0, 14, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def _encode(image, fmt):
    buffer = io.BytesIO()
    if fmt == "jpg":
        Image.fromarray(image).save(buffer, format="JPEG", quality=90)
    else:
        Image.fromarray(image).save(buffer, format="PNG")
    return buffer.getvalue()


def _write_if_changed(path, data):
    """Write ``data`` to ``path`` unless the file already holds exactly it."""
    try:
        with open(path, "rb") as handle:
            if handle.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as handle:
        handle.write(data)


def make_example(out_dir, seed=0, train_per_class=TRAIN_PER_CLASS, test_per_class=TEST_PER_CLASS):
    """Generate the example dataset in ``out_dir``; return (meta_json, dataset_csv) paths."""
    out_dir = os.path.abspath(out_dir)
    images_dir = os.path.join(out_dir, "images")
    rng = np.random.default_rng(seed)
    rows = []
    for name in CLASSES:
        class_dir = os.path.join(images_dir, name)
        os.makedirs(class_dir, exist_ok=True)
        written = set()
        count = train_per_class + test_per_class
        is_train = np.arange(count) < train_per_class
        for number in range(count):
            fmt = "png" if rng.random() < PNG_SHARE else "jpg"
            image_name = f"{name}-{number:03d}.{fmt}"
            image = _encode(make_image(name, rng), fmt)
            _write_if_changed(os.path.join(class_dir, image_name), image)
            written.add(image_name)
            rows.append((image_name, name, bool(is_train[number])))
        # files of an earlier run with another seed or size that this run did not write
        for stale in set(os.listdir(class_dir)) - written:
            if _IMAGE_NAME.fullmatch(stale):
                os.remove(os.path.join(class_dir, stale))

    order = rng.permutation(len(rows))
    csv_text = io.StringIO()
    table = csv.writer(csv_text, lineterminator="\n")
    table.writerow(["image_name", "annotation_name", "train_only"])
    for index in order:
        image_name, name, train = rows[index]
        table.writerow([image_name, name, "True" if train else "False"])
    dataset_csv = os.path.join(out_dir, "dataset.csv")
    _write_if_changed(dataset_csv, csv_text.getvalue().encode())

    meta = {
        "name": "tavro-example",
        "description": "coloured patterns in four classes, generated by tools/make_example.py",
        "seed": seed,
        "dataset_path": images_dir,
        "class_names": list(CLASSES),
    }
    meta_json = os.path.join(out_dir, "meta.json")
    _write_if_changed(meta_json, (json.dumps(meta, indent=2) + "\n").encode())
    return meta_json, dataset_csv


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", metavar="OUT_DIR", help="directory to write the dataset into")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--train-per-class", type=int, default=TRAIN_PER_CLASS, metavar="N",
                        help=f"training images per class (default {TRAIN_PER_CLASS})")
    parser.add_argument("--test-per-class", type=int, default=TEST_PER_CLASS, metavar="N",
                        help=f"test images per class (default {TEST_PER_CLASS})")
    args = parser.parse_args(argv)
    if args.train_per_class < 0 or args.test_per_class < 0:
        parser.error("image counts must not be negative")
    meta_json, dataset_csv = make_example(args.out_dir, args.seed, args.train_per_class,
                                          args.test_per_class)
    print(meta_json)
    print(dataset_csv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
