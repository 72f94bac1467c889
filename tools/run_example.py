"""The main job on real images: scikit-learn's handwritten digits.

    python tools/run_example.py [WORK_DIR] [--epochs N] [--no-train] [--sheet FILE.png]
                                [--native-reader]

Steps, each timed:
1. write the digits as WORK_DIR/digits/images/<"0".."9">/<file> (tools/make_digits.py);
2. index the tree: ``python -m tavro.data_feeder index`` (stratified 80/20, seed 0);
3. convert it: ``python -m tavro.data_feeder convert META CSV OUT`` into WORK_DIR/digits/shards;
4. check it: ``python -m tavro.data_feeder inspect OUT --sheet ...``;
5. train a small classifier with the package's dense head on the training
   shards and report the test accuracy (tools/train_example.py), reading them
   with image_dataset or, with --native-reader, with the native SplitReader.

WORK_DIR defaults to example/ in the repository root. Exit status 1 when a
step fails.
"""

import argparse
import json
import os
import subprocess
import sys
import time

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WORK_DIR = os.path.join(os.path.dirname(TOOLS_DIR), "example")
TEST_FRACTION = 0.2
SEED = 0
IMAGE_SIZE = 32
EPOCHS = 10
BATCH_SIZE = 32


def _tool(module_name):
    """A module of tools/, imported without leaving tools/ on sys.path."""
    sys.path.insert(0, TOOLS_DIR)
    try:
        return __import__(module_name)
    finally:
        sys.path.remove(TOOLS_DIR)


class StepFailed(Exception):
    pass


class Steps:
    """Runs the steps in order, printing each one's name and wall time."""

    def __init__(self):
        self.times = []

    def run(self, name, work):
        print(f"\n== {name}", flush=True)
        started = time.perf_counter()
        result = work()
        self.times.append((name, time.perf_counter() - started))
        print(f"-- {name}: {self.times[-1][1]:.1f} s", flush=True)
        return result

    def summary(self):
        width = max(len(name) for name, _ in self.times)
        lines = [f"  {name:<{width}}  {seconds:6.1f} s" for name, seconds in self.times]
        lines.append(f"  {'all':<{width}}  {sum(s for _, s in self.times):6.1f} s")
        return "\n".join(lines)


def feeder(*arguments, capture=False, tmpdir=None):
    """Run ``python -m tavro.data_feeder ARGUMENTS``; return its standard output."""
    # -P: run from a checkout, -m would import the uncompiled source tree
    command = [sys.executable, "-P", "-m", "tavro.data_feeder", *map(str, arguments)]
    print("$ python -m tavro.data_feeder " + " ".join(map(str, arguments)), flush=True)
    env = None if tmpdir is None else {**os.environ, "TMPDIR": tmpdir}
    result = subprocess.run(command, stdout=subprocess.PIPE if capture else None, text=True,
                            env=env)
    if result.returncode != 0:
        raise StepFailed(f"python -m tavro.data_feeder ended with exit status "
                         f"{result.returncode}")
    return result.stdout


def run(work_dir, epochs=EPOCHS, train=True, sheet=None, limit=None, native_reader=False):
    """The whole job; returns the training result (None with ``train=False``)."""
    root = os.path.join(os.path.abspath(work_dir), "digits")
    images, shards = os.path.join(root, "images"), os.path.join(root, "shards")
    sheet = sheet or os.path.join(root, "sheet.png")
    steps = Steps()

    count = steps.run("write the digits as images",
                      lambda: _tool("make_digits").make_digits(images, IMAGE_SIZE, limit))
    print(f"{count} images under {images}")
    meta_json, dataset_csv = steps.run("index", lambda: feeder(
        "index", images, root, "--test-fraction", TEST_FRACTION, "--seed", SEED,
        capture=True).splitlines())
    # the conversion's scratch file has a fixed name in the temp directory;
    # a private one keeps two runs on one machine apart
    scratch = os.path.join(root, "tmp")
    os.makedirs(scratch, exist_ok=True)
    meta = steps.run("convert", lambda: json.loads(
        feeder("convert", meta_json, dataset_csv, shards, capture=True, tmpdir=scratch)))
    print(f"{meta['num_training_images']} training and {meta['num_test_images']} test images "
          f"in {shards}")
    steps.run("inspect", lambda: feeder("inspect", shards, "--meta", meta_json, "--sheet", sheet))
    print(f"contact sheet: {sheet}")

    result = None
    if train:
        trainer = _tool("train_example")
        result = steps.run("train", lambda: trainer.train(
            shards, epochs=epochs, image_size=IMAGE_SIZE, batch_size=BATCH_SIZE,
            native_reader=native_reader))
    print("\ntime of each step:")
    print(steps.summary())
    if result is not None:
        print(f"\nfinal test accuracy {result['test_accuracy'][-1]:.3f} on "
              f"{result['num_test']} test images (chance {1 / result['num_classes']:.3f})")
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Write, index, convert, inspect and train on the handwritten digits.")
    parser.add_argument("work_dir", metavar="WORK_DIR", nargs="?", default=DEFAULT_WORK_DIR,
                        help=f"working directory (default {DEFAULT_WORK_DIR})")
    parser.add_argument("--epochs", type=int, default=EPOCHS,
                        help=f"training epochs (default {EPOCHS})")
    parser.add_argument("--no-train", action="store_true", help="stop after inspecting")
    parser.add_argument("--sheet", metavar="FILE.png",
                        help="where to write the contact sheet (default WORK_DIR/digits/sheet.png)")
    parser.add_argument("--limit", type=int, default=None, metavar="N",
                        help="use only the first N digits (default all 1,797)")
    parser.add_argument("--native-reader", action="store_true",
                        help="train from the native SplitReader instead of image_dataset")
    args = parser.parse_args(argv)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    try:
        run(args.work_dir, args.epochs, not args.no_train, args.sheet, args.limit,
            args.native_reader)
    except StepFailed as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
