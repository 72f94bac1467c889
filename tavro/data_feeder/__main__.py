"""Convert an image-classification dataset into TFRecord shards.

    python -m tavro.data_feeder META_JSON DATASET_CSV OUT_DIR
    tavro-shardsmith META_JSON DATASET_CSV OUT_DIR

Runs ``create_tfrecords`` and prints the returned meta dictionary as JSON on
standard output; the conversion's status lines and progress bars go to
standard error. Bad input or a failed conversion ends with one line on
standard error and exit status 1 (``--verbose`` adds the traceback).
"""

import argparse
import json
import os
import struct
import sys
import traceback
from contextlib import redirect_stdout

_REQUIRED_COLUMNS = ("image_name", "annotation_name", "train_only")
_IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png")
# spellings that the CSV reader turns into booleans
_BOOLEAN_SPELLINGS = {"True", "TRUE", "true", "False", "FALSE", "false"}


class CommandError(Exception):
    """Input or output that the command refuses, with the message to show."""


def _prog():
    if os.path.basename(sys.argv[0] or "") == "tavro-shardsmith":
        return "tavro-shardsmith"
    return "python -m tavro.data_feeder"


def _parser():
    parser = argparse.ArgumentParser(
        prog=_prog(),
        description="Convert an image-classification dataset into TFRecord shards "
                    "and print the completed meta information as JSON.")
    parser.add_argument("meta_json", metavar="META_JSON",
                        help="meta JSON file with dataset_path and class_names")
    parser.add_argument("dataset_csv", metavar="DATASET_CSV",
                        help="CSV with columns image_name, annotation_name, train_only")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="existing output directory")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the traceback of an error")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of --runner local (default: one per core)")
    parser.add_argument("--shards", type=int, default=4, metavar="N",
                        help="shard files per split with --runner (default 4)")
    parser.add_argument("--runner", metavar="RUNNER",
                        help="convert with an Apache Beam pipeline: 'local' (worker processes "
                             "on this machine) or a Beam runner such as DataflowRunner, "
                             "FlinkRunner, SparkRunner; the runner's options follow --")
    return parser


def _require_file(path, what):
    if not os.path.exists(path):
        raise CommandError(f"{what} not found: {path}")
    if os.path.isdir(path):
        raise CommandError(f"{what} is a directory: {path}")


def _check_meta(path):
    """Return the parsed meta file, refusing what the conversion cannot use."""
    _require_file(path, "meta file")
    try:
        with open(path, "r") as handle:
            meta = json.loads(handle.read())
    except json.JSONDecodeError as error:
        raise CommandError(f"meta file {path} is not valid JSON: {error}") from error
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot read meta file {path}: {error}") from error
    if not isinstance(meta, dict):
        raise CommandError(f"meta file {path} must hold a JSON object, "
                           f"not {type(meta).__name__}")
    for key in ("dataset_path", "class_names"):
        if key not in meta:
            raise CommandError(f'meta file {path} has no "{key}" entry')
    names = meta["class_names"]
    if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
        raise CommandError(f'"class_names" in meta file {path} must be a list of strings')
    for name in names:
        # a class name is a directory name and a file name in the output
        if name in ("", ".", "..") or os.sep in name or (os.altsep and os.altsep in name):
            raise CommandError(f"class name {name!r} in meta file {path} is not a plain "
                               "directory name")
    dataset_path = meta["dataset_path"]
    if not isinstance(dataset_path, str) or not os.path.isdir(dataset_path):
        raise CommandError(f'"dataset_path" in meta file {path} is not a directory: '
                           f"{dataset_path!r}")
    return meta


def _row_problem(meta, class_names, row):
    """Why the conversion would leave this row out, or None."""
    name, image_name = row["annotation_name"], row["image_name"]
    if not isinstance(name, str):
        return f"annotation_name {name!r} is not a class name"
    if name not in class_names:
        return f"class {name!r} is not in the meta file's class_names"
    if not isinstance(image_name, str) or not image_name:
        return f"image_name {image_name!r} is not a file name"
    if not image_name.endswith(_IMAGE_SUFFIXES):
        return f"image {image_name!r} is not named .jpg, .jpeg or .png"
    image_file = os.path.join(meta["dataset_path"], name, image_name)
    if not os.path.isfile(image_file):
        return f"image file not found: {image_file}"
    return None


def _check_dataset(path, meta):
    """Read the dataset CSV and refuse rows that the conversion would drop unnoticed."""
    import pandas as pd

    _require_file(path, "dataset CSV")
    try:
        dataset = pd.read_csv(path)
    except (OSError, UnicodeDecodeError, ValueError, pd.errors.ParserError) as error:
        raise CommandError(f"cannot read dataset CSV {path}: {error}") from error
    missing = [column for column in _REQUIRED_COLUMNS if column not in dataset.columns]
    if missing:
        raise CommandError(f"dataset CSV {path} lacks column(s) {', '.join(missing)} "
                           f"(has: {', '.join(map(str, dataset.columns))})")

    split = dataset["train_only"]
    neither = split[~((split == True) | (split == False))]  # noqa: E712
    # one misspelt value keeps the whole column as text, so name that value first
    unreadable = neither[~neither.astype(str).isin(_BOOLEAN_SPELLINGS)]
    bad = unreadable if len(unreadable) else neither
    if len(bad):
        label, value = next(iter(bad.items()))
        raise CommandError(f"dataset CSV {path}: {len(bad)} row(s) have a train_only value "
                           f"other than True or False, first row {label}: {value!r}")

    class_names = set(meta["class_names"])
    problems = []
    for label, row in dataset.iterrows():
        problem = _row_problem(meta, class_names, row)
        if problem:
            problems.append((label, problem))
    if problems:
        label, problem = problems[0]
        raise CommandError(f"dataset CSV {path}: {len(problems)} of {len(dataset)} row(s) "
                           f"cannot be converted, first row {label}: {problem}")


def _check_out_dir(path):
    if not os.path.exists(path):
        raise CommandError(f"output directory not found: {path}")
    if not os.path.isdir(path):
        raise CommandError(f"output path is not a directory: {path}")


def _count_records(path):
    """Number of records in a TFRecord file, read from its length headers."""
    count = 0
    with open(path, "rb") as handle:
        while True:
            header = handle.read(12)
            if not header:
                return count
            if len(header) < 12:
                raise CommandError(f"truncated record in {path}")
            length, = struct.unpack("<Q", header[:8])
            handle.seek(length + 4, os.SEEK_CUR)
            count += 1


def _check_written(out_dir, result):
    """Compare the records in the shards with the counts the conversion returned."""
    from tavro.data_feeder.reader import shard_paths

    for split, key in (("train", "num_training_images"), ("test", "num_test_images")):
        expected = result.get(key)
        try:
            written = sum(_count_records(path) for path in shard_paths(out_dir, split))
        except (OSError, ValueError) as error:
            raise CommandError(f"cannot check the {split} shards in {out_dir}: {error}") from error
        if written != expected:
            raise CommandError(f"the {split} shards in {out_dir} hold {written} of {expected} "
                               "images: some images could not be read or decoded")


def _run_pipeline(args):
    try:
        from tavro.data_feeder import beam
    except ImportError as error:
        if not (error.name or "").startswith("apache_beam"):
            raise
        raise CommandError('--runner needs Apache Beam: install the beam extra '
                           '(pip install "tavro[beam]")') from None
    # object-store paths cannot be checked here; the pipeline reads them
    local = "://" not in "".join((args.meta_json, args.dataset_csv, args.out_dir))
    if local:
        _check_dataset(args.dataset_csv, _check_meta(args.meta_json))
        _check_out_dir(args.out_dir)
    with redirect_stdout(sys.stderr):
        result = beam.convert(args.meta_json, args.dataset_csv, args.out_dir,
                              num_shards=args.shards, runner=args.runner,
                              workers=args.workers, beam_args=args.beam_args)
    if local:
        _check_written(args.out_dir, result)
    print(json.dumps(result, indent=2))


def _run(args):
    if args.runner:
        return _run_pipeline(args)
    meta = _check_meta(args.meta_json)
    _check_dataset(args.dataset_csv, meta)
    _check_out_dir(args.out_dir)

    from tavro.data_feeder import shardsmith

    # standard output carries the JSON result alone
    with redirect_stdout(sys.stderr):
        result = shardsmith.create_tfrecords(args.meta_json, args.dataset_csv, args.out_dir)
    _check_written(args.out_dir, result)
    print(json.dumps(result, indent=2))


def main(argv=None):
    """Command-line entry point; returns the exit status."""
    parser = _parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    # what follows "--" is for the Beam runner
    cut = argv.index("--") if "--" in argv else len(argv)
    argv, beam_args = argv[:cut], argv[cut + 1:]
    try:
        args = parser.parse_args(argv)
        if beam_args and not args.runner:
            parser.error("options after -- are for --runner")
    except SystemExit as exit_:
        return exit_.code
    args.beam_args = beam_args
    try:
        _run(args)
    except KeyboardInterrupt:
        print(f"{parser.prog}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:
        if args.verbose:
            traceback.print_exc()
        if isinstance(error, CommandError):
            message = str(error)
        else:
            message = f"conversion failed: {type(error).__name__}"
            if str(error):
                message += f": {error}"
        print(f"{parser.prog}: error: {' '.join(message.splitlines())}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
