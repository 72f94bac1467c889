"""The main job on the example dataset: generate, convert, read back, train.

    python tools/run_example.py [WORK_DIR]

WORK_DIR defaults to example/ in the repository root. The dataset goes to
WORK_DIR/dataset (tools/make_example.py), the shards to WORK_DIR/shards.
"""

import argparse
import collections
import json
import os
import sys

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WORK_DIR = os.path.join(os.path.dirname(TOOLS_DIR), "example")


def _tool(module_name):
    """A module of tools/, imported without leaving tools/ on sys.path."""
    sys.path.insert(0, TOOLS_DIR)
    try:
        return __import__(module_name)
    finally:
        sys.path.remove(TOOLS_DIR)


def make_dataset(work_dir, seed=0):
    """Step 1: the example dataset; returns (meta_json, dataset_csv)."""
    return _tool("make_example").make_example(os.path.join(work_dir, "dataset"), seed=seed)


def convert(meta_json, dataset_csv, out_dir):
    """Step 2: the TFRecord shards; returns the completed meta dictionary."""
    from tavro.data_feeder.shardsmith import create_tfrecords

    os.makedirs(out_dir, exist_ok=True)
    return create_tfrecords(meta_json, dataset_csv, out_dir)


def read_back(out_dir, meta):
    """Step 3: read every record back, decoding each image; print the counts.

    Returns {split: Counter(class name -> records)}.
    """
    import tensorflow as tf

    from tavro.data_feeder.reader import read_split, read_statistics, shard_paths

    print("\nrecords per shard file:")
    for split in ("train", "test"):
        for path in shard_paths(out_dir, split):
            count = sum(1 for _ in tf.data.TFRecordDataset(path))
            print(f"  {os.path.basename(path)}  {count}")

    class_names = sorted(meta["class_names"])
    # a repeated class name keeps the label of its last position, as in the conversion
    labels = {name: position for position, name in enumerate(class_names)}
    names_by_label = {label: name for name, label in labels.items()}
    per_class = {}
    print("\nrecords per class:")
    for split in ("train", "test"):
        counts = collections.Counter()
        for image, label in read_split(out_dir, split):
            counts[names_by_label.get(int(label), f"label {int(label)}")] += 1
        per_class[split] = counts
    for name in class_names:
        train, test = per_class["train"][name], per_class["test"][name]
        print(f"  {name:<20} train {train:>4}   test {test:>4}")

    statistics = read_statistics(out_dir)
    sizes = [size for class_sizes in statistics.values() for size in class_sizes]
    if sizes:
        heights, widths = zip(*sizes)
        print(f"\ntraining image sizes: height {min(heights)}-{max(heights)}, "
              f"width {min(widths)}-{max(widths)}")
    return per_class


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Generate, convert and read back the example dataset.")
    parser.add_argument("work_dir", metavar="WORK_DIR", nargs="?", default=DEFAULT_WORK_DIR,
                        help=f"working directory (default {DEFAULT_WORK_DIR})")
    parser.add_argument("--epochs", type=int, default=None,
                        help="training epochs (default: the training script's)")
    parser.add_argument("--no-train", action="store_true", help="stop after reading back")
    args = parser.parse_args(argv)
    out_dir = os.path.join(args.work_dir, "shards")

    meta_json, dataset_csv = make_dataset(args.work_dir)
    print(f"dataset: {meta_json}, {dataset_csv}")
    meta = convert(meta_json, dataset_csv, out_dir)
    print("\ncreate_tfrecords returned:")
    print(json.dumps(meta, indent=2))
    per_class = read_back(out_dir, meta)

    written = sum(per_class["train"].values()), sum(per_class["test"].values())
    expected = meta["num_training_images"], meta["num_test_images"]
    if written != expected:
        print(f"\nerror: read back {written[0]} training and {written[1]} test images, "
              f"expected {expected[0]} and {expected[1]}", file=sys.stderr)
        return 1
    if args.no_train:
        return 0

    print("\ntraining a small classifier with a densely connected head ...")
    trainer = _tool("train_example")
    options = {} if args.epochs is None else {"epochs": args.epochs}
    result = trainer.train(out_dir, **options)
    chance = 1 / result["num_classes"]
    print(f"\nfinal test accuracy {result['test_accuracy'][-1]:.3f} "
          f"(chance {chance:.3f}, {result['seconds']:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
