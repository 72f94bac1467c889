"""Reading a split to train on: the native SplitReader against image_dataset.

    python benchmarks/bench_reader.py [--sets large,small] [--repeat R] [--threads T]
                                      [--image-dataset-only]

Two datasets are generated and converted with the engine:

- large: 2,000 JPEGs of 256x256, read in batches of 64 at image_size 224;
- small: 100,000 images of 32x32 (a fifth PNG, re-encoded as JPEG by the
  conversion), read in batches of 64 at image_size 32.

For each it times one shuffled epoch of float32 batches, in images per
second, by each of these readers in turn, ``--repeat`` rounds (the readers
alternated within a round, so that the shared machine's load falls on all of
them alike); figures are medians over the rounds, ratios the median of each
round's ratio:

- ``SplitReader.batches`` (native threads, no TensorFlow), the reader measured;
- the floor under it: benchmarks/bench_reader_floor.cpp, the same JPEGs (the
  records' image bytes, packed into one file) only read, decoded and resized
  through the reader's own C++ code on as many threads, with no framing,
  checksums, parsing or batches (built with the package's flags);
- ``image_dataset`` (tf.data), the baseline, iterated as Model.fit iterates it;
  and its other route: at image sizes where it decodes a batch at a time
  (small) its record-by-record route, as it read before, elsewhere (large)
  the batch-at-a-time route it does not take there;
- where torch is installed, a ``DataLoader`` with 8 worker processes over a
  Pillow folder dataset of the source files (what ``ImageFolder`` does), and
  the same ``DataLoader`` over ``SplitReader`` as a map-style dataset;
- where torch and the third-party ``tfrecord`` package are installed, a
  ``DataLoader`` with 8 workers over that package's TFRecord datasets of the
  shards (its own index files, Pillow decoding), as its users read TFRecords.

Targets: the native reader at least 1.3x image_dataset on large and 2x on
small, at least 3x the Pillow DataLoader, and within 1.3x of the floor's
time; image_dataset on small at least 1.8x its record-by-record route.
Everything runs in this process (the DataLoaders' workers and the floor
aside), as ratios of the same run's times. Exit status 1 if a target is missed.
``--image-dataset-only`` times only image_dataset's two routes.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BATCH_SIZE = 64
SETS = {
    # name: (images, side, image_size, share of PNG files)
    "large": (2_000, 256, 224, 0),
    "small": (100_000, 32, 32, 5),
}
TARGETS = {"large": 1.3, "small": 2.0}
TORCH_TARGET = 3.0
BATCHED_TARGET = 1.8
FLOOR_TARGET = 1.3  # the reader's time against the floor's, at most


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


def _timed(run):
    """A reader that counts its images, as one returning (images, seconds)."""
    def timed():
        started = time.perf_counter()
        count = run()
        return count, time.perf_counter() - started
    return timed


def _rounds(readers, repeat, images):
    """Each reader's images per second in each of ``repeat`` rounds, the
    readers alternated within a round and their order turned round to round;
    each must give every one of the split's ``images`` once."""
    names = list(readers)
    rates = {name: [] for name in names}
    for number in range(repeat):
        for name in names[number % len(names):] + names[:number % len(names)]:
            count, seconds = readers[name]()
            if count != images:
                raise SystemExit(f"{name} gave {count:,} images of {images:,}")
            rates[name].append(count / seconds)
    return rates


def _ratio(rates, faster, slower):
    """The median of the rounds' ratios of two readers' speeds, and their range."""
    ratios = [a / b for a, b in zip(rates[faster], rates[slower])]
    return statistics.median(ratios), min(ratios), max(ratios)


def _build_floor(work):
    sys.path.insert(0, HERE)
    import bench_core  # the package's compiler flags and libraries

    return bench_core.build(work, "bench_reader_floor.cpp", "bench_reader_floor",
                            os.path.join(ROOT, "src"))


def _floor(binary, out, work, image_size, threads):
    """The floor program over the split's image bytes, packed once (untimed)."""
    from tavro.data_feeder import reader

    pack = os.path.join(work, "images.pack")
    subprocess.run([binary, "pack", pack, *reader.split_paths(out, "train")], check=True)

    def run():
        done = subprocess.run([binary, "run", pack, str(image_size), str(image_size),
                               str(threads), "1"], capture_output=True, text=True, check=True)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        if report["failed"]:
            raise SystemExit(f"the floor failed on {report['failed']} images")
        return report["rows"], report["seconds"]
    return run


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


def _image_dataset(out, image_size, route=None):
    """image_dataset's own choice of route, or with ``route`` "record by
    record" or "a batch at a time" that one."""
    from tavro.data_feeder import reader

    batched = reader._BATCHED_DECODE_PIXELS
    if route is not None:
        reader._BATCHED_DECODE_PIXELS = image_size * image_size if route == "a batch at a time" \
            else 0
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


class _PillowRecord:
    """The third-party TFRecord datasets' transform: the record's JPEG bytes
    decoded and resized with Pillow, as ``_PillowFolder`` does with a file."""

    def __init__(self, image_size):
        self.image_size = image_size

    def __call__(self, features):
        import io

        import numpy as np
        import torch
        from PIL import Image

        with Image.open(io.BytesIO(features["image_raw"])) as image:
            image = image.convert("RGB").resize((self.image_size, self.image_size),
                                                Image.BILINEAR)
            return (torch.from_numpy(np.asarray(image, np.float32)),
                    int(features["image_label"][0]))


def _tfrecord_package(out, work, image_size, workers):
    """A DataLoader over the third-party ``tfrecord`` package's datasets of the
    shards, each with the index file its tool writes; None where it is missing.

    It runs in a child process that never imports TensorFlow (the package's
    protobuf classes clash with TensorFlow's in one process, and its users
    read without it), an epoch each time it is asked, its workers kept."""
    import importlib.util

    if importlib.util.find_spec("tfrecord") is None:
        return None
    from tavro.data_feeder import reader

    child = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--tfrecord-child", work, str(image_size),
         str(workers), *reader.split_paths(out, "train")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    _children.append(child)

    def run():
        child.stdin.write("epoch\n")
        child.stdin.flush()
        answer = child.stdout.readline()
        if not answer:
            raise SystemExit("the tfrecord package's DataLoader failed")
        count, seconds = answer.split()
        return int(count), float(seconds)
    return run


_children = []


def _tfrecord_child(work, image_size, workers, shards):
    import warnings

    import torch
    from tfrecord.tools.tfrecord2idx import create_index
    from tfrecord.torch.dataset import TFRecordDataset

    # its note that a worker's share of a shard is shorter than the queue
    warnings.filterwarnings("ignore", category=UserWarning, module="tfrecord")
    datasets = []
    for number, path in enumerate(shards):
        index = os.path.join(work, f"shard{number}.index")
        create_index(path, index)
        datasets.append(TFRecordDataset(path, index, {"image_raw": "byte", "image_label": "int"},
                                        shuffle_queue_size=64,
                                        transform=_PillowRecord(image_size)))
    loader = torch.utils.data.DataLoader(torch.utils.data.ChainDataset(datasets),
                                         batch_size=BATCH_SIZE, num_workers=workers,
                                         persistent_workers=True)
    run = _timed(lambda: sum(len(images) for images, _ in loader))
    # asked by lines, not by the end of input: forked DataLoader workers of
    # the parent hold the pipe open too
    for line in sys.stdin:
        if line.strip() != "epoch":
            break
        count, seconds = run()
        print(count, seconds, flush=True)


def _versions():
    import importlib.metadata

    found = [f"Python {platform.python_version()}"]
    for name in ("tavro", "numpy", "tensorflow-cpu", "torch", "pillow", "tfrecord"):
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    compiler = os.environ.get("CXX", "g++").split()
    version = subprocess.run([*compiler, "--version"], capture_output=True, text=True)
    found.append(version.stdout.splitlines()[0] if version.returncode == 0 else "no C++ compiler")
    return ", ".join(found) + f"; {os.cpu_count()} cores"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="large,small")
    parser.add_argument("--repeat", type=int, default=5, help="rounds of every reader")
    parser.add_argument("--threads", type=int, default=None,
                        help="native threads (default: the cores this process may use)")
    parser.add_argument("--workers", type=int, default=8, help="DataLoader workers")
    parser.add_argument("--image-dataset-only", action="store_true",
                        help="time only image_dataset's two routes")
    parser.add_argument("--tfrecord-child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.tfrecord_child:
        work, image_size, workers, *shards = args.tfrecord_child
        return _tfrecord_child(work, int(image_size), int(workers), shards)
    threads = args.threads or len(os.sched_getaffinity(0))

    import multiprocessing.util

    # the DataLoaders' own folder, which multiprocessing removes at exit (after
    # this removes the private one)
    multiprocessing.util.get_temp_dir()
    root = tempfile.mkdtemp(prefix="bench-reader-")
    os.environ["TMPDIR"] = root
    tempfile.tempdir = None
    failed = False
    try:
        from tavro.data_feeder import engine, reader

        print(_versions())
        only = args.image_dataset_only
        floor_binary = None if only else _build_floor(root)
        try:
            import torch  # noqa: F401
            have_torch = not only
        except ImportError:
            have_torch = False
            if not only:
                print("torch is not installed: the DataLoaders are not measured")
        for name in args.sets.split(","):
            images, side, image_size, png_every = SETS[name]
            folder = os.path.join(root, name)
            os.makedirs(folder)
            meta_json, dataset_csv = _write_dataset(folder, images, side, png_every)
            out = os.path.join(folder, "out")
            os.makedirs(out)
            engine.convert(meta_json, dataset_csv, out, shuffle_seed=0, report_rows=False)
            print(f"\n{name}: {images:,} images of {side}x{side}, batches of {BATCH_SIZE} "
                  f"at image_size {image_size}; {threads} native threads, median of "
                  f"{args.repeat} alternated rounds (range)")
            readers = {} if only else {
                "SplitReader.batches": _timed(_native(out, image_size, threads)),
                "floor (read, decode, resize)": _floor(floor_binary, out, folder, image_size,
                                                       threads),
            }
            readers["image_dataset"] = _timed(_image_dataset(out, image_size))
            batched = image_size * image_size <= reader._BATCHED_DECODE_PIXELS
            other = "record by record" if batched else "a batch at a time"
            readers[f"image_dataset {other}"] = _timed(_image_dataset(out, image_size, other))
            if have_torch:
                image_root = os.path.join(folder, "images")
                files = [(os.path.join(image_root, label, file_name), number)
                         for number, label in enumerate(sorted(os.listdir(image_root)))
                         for file_name in sorted(os.listdir(os.path.join(image_root, label)))]
                readers[f"DataLoader({args.workers}) Pillow folder"] = _timed(
                    _torch_loader(_PillowFolder(files, image_size), args.workers))
                readers[f"DataLoader({args.workers}) SplitReader[i] + Pillow resize"] = _timed(
                    _torch_loader(_ResizedSplit(out, image_size), args.workers))
                package = _tfrecord_package(out, folder, image_size, args.workers)
                if package is None:
                    print("  the tfrecord package is not installed: not measured")
                else:
                    readers[f"DataLoader({args.workers}) tfrecord package + Pillow"] = package
            rates = _rounds(readers, args.repeat, len(reader.SplitReader(out, "train")))
            for reader_name, reader_rates in rates.items():
                print(f"  {reader_name:<50} {statistics.median(reader_rates):10,.0f} images/s "
                      f"({min(reader_rates):,.0f}-{max(reader_rates):,.0f})")

            def line(what, faster, slower, target=None, at_most=False):
                ratio, low, high = _ratio(rates, faster, slower)
                shown = 1 / ratio if at_most else ratio
                bounds = (1 / high, 1 / low) if at_most else (low, high)
                aim = "" if target is None else \
                    f"  (target {'at most ' if at_most else ''}{target}x)"
                print(f"  {what:<58} {shown:6.2f}x ({bounds[0]:.2f}-{bounds[1]:.2f}){aim}")
                return target is not None and (shown > target if at_most else shown < target)

            native = "SplitReader.batches"
            if batched:
                failed |= line("image_dataset / its record-by-record route", "image_dataset",
                               "image_dataset record by record", BATCHED_TARGET)
            else:
                line("image_dataset a batch at a time / image_dataset", "image_dataset a batch "
                     "at a time", "image_dataset")
            if only:
                continue
            failed |= line("SplitReader.batches / image_dataset", native, "image_dataset",
                           TARGETS[name])
            failed |= line("SplitReader.batches time / floor time", native,
                           "floor (read, decode, resize)", FLOOR_TARGET, at_most=True)
            if batched:
                line("SplitReader.batches / image_dataset record by record", native,
                     "image_dataset record by record")
            for reader_name in rates:
                if reader_name.startswith("DataLoader"):
                    target = TORCH_TARGET if reader_name.endswith("Pillow folder") else None
                    failed |= line(f"SplitReader.batches / {reader_name}", native, reader_name,
                                   target)
            sys.stdout.flush()
    finally:
        for child in _children:
            try:
                child.stdin.write("stop\n")
                child.stdin.close()
            except OSError:
                pass
            child.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
