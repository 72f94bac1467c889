"""Reading a split to train on: the native SplitReader against image_dataset.

    python benchmarks/bench_reader.py [--sets large,small] [--repeat R] [--threads T]

Two datasets are generated and converted with the engine:

- large: 2,000 JPEGs of 256x256, read in batches of 64 at image_size 224;
- small: 100,000 images of 32x32 (a fifth PNG, re-encoded as JPEG by the
  conversion), read in batches of 64 at image_size 32.

For each it times one shuffled epoch of float32 batches, best of ``--repeat``
runs, in images per second:

- ``SplitReader.batches`` (native threads, no TensorFlow), the reader measured;
- ``image_dataset`` (tf.data), the baseline, iterated as Model.fit iterates it;
  at image sizes where it decodes a batch at a time (small), also its
  record-by-record route, as it read before;
- where torch is installed, a ``DataLoader`` with 8 worker processes over a
  Pillow folder dataset of the source files (what ``ImageFolder`` does), and
  the same ``DataLoader`` over ``SplitReader`` as a map-style dataset.

Targets: the native reader at least 1.3x image_dataset on large and 2x on
small, and at least 3x the Pillow DataLoader; image_dataset on small at least
1.8x its record-by-record route. Everything runs in this process
(the DataLoaders' workers aside), as ratios of the same run's times.
"""

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time

BATCH_SIZE = 64
SETS = {
    # name: (images, side, image_size, share of PNG files)
    "large": (2_000, 256, 224, 0),
    "small": (100_000, 32, 32, 5),
}
TARGETS = {"large": 1.3, "small": 2.0}
TORCH_TARGET = 3.0
BATCHED_TARGET = 1.8


def _write_dataset(root, images, side, png_every):
    """Photo-like images (smooth colour fields with grain), in 10 classes."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(0)
    names = [f"class{number}" for number in range(10)]
    lines = ["image_name,annotation_name,train_only"]
    coarse = max(2, side // 16)
    for number in range(images):
        name = names[number % len(names)]
        folder = os.path.join(root, "images", name)
        os.makedirs(folder, exist_ok=True)
        field = rng.integers(0, 256, (coarse, coarse, 3), dtype=np.uint8)
        pixels = np.asarray(Image.fromarray(field).resize((side, side), Image.BILINEAR), np.int16)
        pixels = np.clip(pixels + rng.integers(-12, 13, pixels.shape), 0, 255).astype(np.uint8)
        suffix = "png" if png_every and number % png_every == 0 else "jpg"
        image_name = f"{number}.{suffix}"
        Image.fromarray(pixels).save(os.path.join(folder, image_name), quality=90)
        lines.append(f"{image_name},{name},True")
    with open(os.path.join(root, "dataset.csv"), "w") as handle:
        handle.write("\n".join(lines) + "\n")
    with open(os.path.join(root, "meta.json"), "w") as handle:
        json.dump({"dataset_path": os.path.join(root, "images"), "class_names": names}, handle)
    return os.path.join(root, "meta.json"), os.path.join(root, "dataset.csv")


def _best(run, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        count = run()
        times.append(time.perf_counter() - started)
    return count / min(times)


def _native(out, image_size, threads):
    from tavro.data_feeder.reader import SplitReader

    reader = SplitReader(out, "train")
    epoch = iter(range(1_000_000))

    def run():
        count = 0
        for images, _ in reader.batches(BATCH_SIZE, image_size=image_size, seed=0,
                                        epoch=next(epoch), threads=threads):
            count += len(images)
        return count
    return run


def _image_dataset(out, image_size, record_by_record=False):
    from tavro.data_feeder import reader

    batched = reader._BATCHED_DECODE_PIXELS
    if record_by_record:
        reader._BATCHED_DECODE_PIXELS = 0
    try:
        dataset = reader.image_dataset(out, "train", image_size=image_size,
                                       batch_size=BATCH_SIZE, seed=0)
    finally:
        reader._BATCHED_DECODE_PIXELS = batched

    def run():
        count = 0
        for images, _ in dataset:
            count += int(images.shape[0])
        return count
    return run


class _PillowFolder:
    """What torchvision's ImageFolder does per item: open, RGB, resize, to a tensor."""

    def __init__(self, files, image_size):
        self.files, self.image_size = files, image_size

    def __len__(self):
        return len(self.files)

    def __getitem__(self, index):
        import numpy as np
        import torch
        from PIL import Image

        path, label = self.files[index]
        with Image.open(path) as image:
            image = image.convert("RGB").resize((self.image_size, self.image_size),
                                                Image.BILINEAR)
            return torch.from_numpy(np.asarray(image, np.float32)), label


def _torch_loader(dataset, workers):
    import torch

    loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH_SIZE, shuffle=True,
                                         num_workers=workers, persistent_workers=True)

    def run():
        count = 0
        for images, _ in loader:
            count += len(images)
        return count
    return run


class _ResizedSplit:
    """SplitReader as a map-style dataset that resizes each item (in the worker)."""

    def __init__(self, out, image_size):
        from tavro.data_feeder.reader import SplitReader

        self.reader, self.image_size = SplitReader(out, "train"), image_size

    def __len__(self):
        return len(self.reader)

    def __getitem__(self, index):
        import numpy as np
        import torch
        from PIL import Image

        image, label = self.reader[index]
        image = Image.fromarray(image).resize((self.image_size, self.image_size), Image.BILINEAR)
        return torch.from_numpy(np.asarray(image, np.float32)), label


def _versions():
    import importlib.metadata

    found = [f"Python {platform.python_version()}"]
    for name in ("tavro", "numpy", "tensorflow-cpu", "torch", "pillow"):
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    return ", ".join(found) + f"; {os.cpu_count()} cores"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="large,small")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None, help="native threads")
    parser.add_argument("--workers", type=int, default=8, help="DataLoader workers")
    args = parser.parse_args(argv)

    root = tempfile.mkdtemp(prefix="bench-reader-")
    os.environ["TMPDIR"] = root
    tempfile.tempdir = None
    failed = False
    try:
        from tavro.data_feeder import engine

        print(_versions())
        try:
            import torch  # noqa: F401
            have_torch = True
        except ImportError:
            have_torch = False
        for name in args.sets.split(","):
            images, side, image_size, png_every = SETS[name]
            folder = os.path.join(root, name)
            os.makedirs(folder)
            meta_json, dataset_csv = _write_dataset(folder, images, side, png_every)
            out = os.path.join(folder, "out")
            os.makedirs(out)
            engine.convert(meta_json, dataset_csv, out, shuffle_seed=0, report_rows=False)
            print(f"\n{name}: {images:,} images of {side}x{side}, batches of {BATCH_SIZE} "
                  f"at image_size {image_size}")
            native = _best(_native(out, image_size, args.threads), args.repeat)
            baseline = _best(_image_dataset(out, image_size), args.repeat)
            ratio = native / baseline
            print(f"  SplitReader.batches    {native:10,.0f} images/s")
            print(f"  image_dataset          {baseline:10,.0f} images/s")
            print(f"  ratio                  {ratio:10.2f}x  (target {TARGETS[name]}x)")
            failed |= ratio < TARGETS[name]
            from tavro.data_feeder import reader

            if image_size * image_size <= reader._BATCHED_DECODE_PIXELS:
                single = _best(_image_dataset(out, image_size, record_by_record=True),
                               args.repeat)
                print(f"  image_dataset record by record {single:10,.0f} images/s  -> batched "
                      f"{baseline / single:.2f}x (target {BATCHED_TARGET}x); SplitReader "
                      f"{native / single:.2f}x")
                failed |= baseline / single < BATCHED_TARGET
            if have_torch:
                image_root = os.path.join(folder, "images")
                files = [(os.path.join(image_root, label, file_name), number)
                         for number, label in enumerate(sorted(os.listdir(image_root)))
                         for file_name in sorted(os.listdir(os.path.join(image_root, label)))]
                pillow = _best(_torch_loader(_PillowFolder(files, image_size), args.workers),
                               args.repeat)
                mapped = _best(_torch_loader(_ResizedSplit(out, image_size), args.workers),
                               args.repeat)
                print(f"  DataLoader({args.workers}) Pillow  {pillow:10,.0f} images/s"
                      f"  -> SplitReader.batches {native / pillow:.2f}x (target {TORCH_TARGET}x)")
                print(f"  DataLoader({args.workers}) SplitReader[i] + Pillow resize "
                      f"{mapped:,.0f} images/s")
                failed |= native / pillow < TORCH_TARGET
            sys.stdout.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
