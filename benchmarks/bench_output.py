"""What making an output trustworthy costs: the commit and the framing walk.

    python benchmarks/bench_output.py [--images N] [--classes C] [--repeat R]

1. Commit: converts a generated dataset (default 2,000 JPEGs of 256x256 in 4
   classes, as the ordinary benchmark set) with the engine, and prints the
   share of the conversion's time spent in the commit (syncing, renaming,
   writing labels.txt and conversion.json). Target: under 5%. With
   ``--classes 400 --size 64`` it shows the worst case: hundreds of small
   statistics files to sync, each a fixed cost.
2. Framing walk: the time of ``engine.scan_records`` over every shard against
   reading the same records with TensorFlow's reader, as ``read_split`` and
   ``inspect`` now do both. Target: under 5% of the read.

Both measurements run in this process, as ratios of the same process's times.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

COMMIT_TARGET = 0.05
SCAN_TARGET = 0.05


def _write_dataset(root, images, classes, size):
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(0)
    names = [f"class{number:03d}" for number in range(classes)]
    lines = ["image_name,annotation_name,train_only"]
    for number in range(images):
        name = names[number % classes]
        folder = os.path.join(root, "images", name)
        os.makedirs(folder, exist_ok=True)
        pixels = rng.integers(0, 256, (size, size, 3), dtype=np.uint8)
        Image.fromarray(pixels).save(os.path.join(folder, f"{number}.jpg"), quality=80)
        lines.append(f"{number}.jpg,{name},{number % 5 != 0}")
    with open(os.path.join(root, "dataset.csv"), "w") as handle:
        handle.write("\n".join(lines) + "\n")
    import json

    with open(os.path.join(root, "meta.json"), "w") as handle:
        json.dump({"dataset_path": os.path.join(root, "images"), "class_names": names}, handle)
    return os.path.join(root, "meta.json"), os.path.join(root, "dataset.csv")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=2000)
    parser.add_argument("--classes", type=int, default=4)
    parser.add_argument("--size", type=int, default=256, help="image side in pixels")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)

    root = tempfile.mkdtemp(prefix="bench-output-")
    os.environ["TMPDIR"] = root
    tempfile.tempdir = None
    try:
        from tavro.data_feeder import engine, layout
        from tavro.data_feeder.layout import split_paths

        meta_json, dataset_csv = _write_dataset(root, args.images, args.classes, args.size)
        out = os.path.join(root, "out")
        os.makedirs(out)
        commit = layout.Staging.commit
        commit_times = []

        def timed_commit(self, *positional, **keywords):
            started = time.perf_counter()
            try:
                return commit(self, *positional, **keywords)
            finally:
                commit_times.append(time.perf_counter() - started)

        layout.Staging.commit = timed_commit
        totals = []
        for _ in range(args.repeat):
            started = time.perf_counter()
            engine.convert(meta_json, dataset_csv, out)
            totals.append(time.perf_counter() - started)
        layout.Staging.commit = commit
        share = min(commit_times) / min(totals)
        print(f"conversion {min(totals):.3f} s, commit {min(commit_times):.3f} s "
              f"({args.images} images, {args.classes} statistics files): "
              f"{share:.1%} of the conversion (target < {COMMIT_TARGET:.0%})")

        import tensorflow as tf

        paths = split_paths(out, "train") + split_paths(out, "test")
        scans, reads = [], []
        for _ in range(args.repeat):
            started = time.perf_counter()
            walked = sum(engine.scan_records(path) for path in paths)
            scans.append(time.perf_counter() - started)
            started = time.perf_counter()
            read = sum(1 for _ in tf.data.TFRecordDataset(paths))
            reads.append(time.perf_counter() - started)
        assert walked == read
        ratio = min(scans) / min(reads)
        print(f"framing walk {min(scans) * 1000:.2f} ms, TensorFlow read {min(reads) * 1000:.1f} ms "
              f"({read} records): {ratio:.2%} of the read (target < {SCAN_TARGET:.0%})")
        return 0 if share < COMMIT_TARGET and ratio < SCAN_TARGET else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
