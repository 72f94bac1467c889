"""Convert an image-classification dataset into TFRecord shards.

    python -m tavro.data_feeder [convert] [--workers N] [--shards N]
        [--shuffle-seed N | --no-shuffle] [--jpeg-quality Q] [--memory-budget BYTES]
        [--max-image-pixels N] [--max-image-bytes BYTES] [--max-jpeg-scans N]
        [--follow-outside-links] [--allow-dropped N] META_JSON DATASET_CSV OUT_DIR
    tavro-shardsmith [--reference] META_JSON DATASET_CSV OUT_DIR
    python -m tavro.data_feeder [convert] META_JSON DATASET_CSV OUT_DIR --runner RUNNER [-- BEAM_OPTIONS]

Converts with the engine (``tavro.data_feeder.engine.convert``: native worker
threads, byte-reproducible shards), or with ``--reference`` with
``create_tfrecords``, or with ``--runner`` with the Apache Beam pipeline of
``tavro.data_feeder.beam``, and prints the returned meta dictionary as JSON on
standard output, its "num_training_images" and "num_test_images" being the
records the shards hold (whichever converter), "num_training_rows" and
"num_test_rows" the rows of each pass read. ``OUT_DIR`` is made, with its
parents, when missing. The progress bar, the reports of dropped rows and a last
status line (records stored, rows dropped, images/s) go to standard error.

The meta file, the CSV's header and, for a local CSV, its classes are checked
before converting: a class of the selected rows missing from "class_names"
(none of its rows could be stored) fails at once, naming it; a class of
"class_names" without a row is named in a warning. The images are met by the
conversion alone. A row it cannot convert (missing or
unreadable image, other suffix, unknown class, train_only neither True nor
False) is dropped, and the command then lists the dropped rows grouped by
reason, the first few of each on screen by their line in the CSV; the
dropped-rows file ``dropped_rows.jsonl`` in the output lists them all.

Exit status: 0 when every row was converted (or at most ``--allow-dropped N``
rows were dropped); 3 when more rows were dropped, the output being complete
all the same; 1 when no record was stored (no row selected, or every row
dropped: the output, its completion record counting the dropped rows, is
committed all the same), for bad input or for a failed conversion, each with
one line on standard error (``--verbose`` adds the traceback); 2 for a usage error; 130
when Ctrl-C ends any command, 143 when SIGTERM does (cleaning up the same
way), with one line.

The engine's and a local ``--runner``'s output appears only whole, with
``conversion.json`` written last (see ``layout``); a second conversion into
a folder that one is writing into is refused at once. With ``--runner`` the
paths, and the meta file's ``dataset_path``, may be on an object store
(``s3://``, ``gs://``; its options after ``--``): the output there gets its
``conversion.json`` last too, and the command checks that each file it names
is there at its size.

The engine and the pipeline take the rows in an order drawn from
``--shuffle-seed`` (default 0), so that a shard mixes the classes that the
CSV lists one after another, while the same options still give the same
files, in either converter; ``--no-shuffle`` keeps the CSV's order, as
``--reference`` always does.

    python -m tavro.data_feeder index IMAGE_ROOT OUT_DIR ...   (see index.py)
    python -m tavro.data_feeder inspect OUT_DIR ...            (see verify.py)
"""

import argparse
import contextlib
import importlib
import json
import os
import signal
import sys
import threading
import time
import traceback
from contextlib import redirect_stdout, suppress

from tavro.data_feeder import dataset
from tavro.data_feeder.cli import CommandError, whole_number

# the exit status of a complete conversion that dropped more rows than allowed
EXIT_DROPPED = 3
# dropped rows shown on screen for each reason
_SHOWN_PER_CAUSE = 5


def _prog():
    if os.path.basename(sys.argv[0] or "") == "tavro-shardsmith":
        return "tavro-shardsmith"
    return "python -m tavro.data_feeder"


_positive = whole_number("a positive whole number", low=1)
_quality = whole_number("a whole number from 1 to 100", low=1, high=100)
_count = whole_number("a whole number of rows")
_pixels = whole_number("a whole number of pixels")
_scans = whole_number("a whole number of scans")
_seed = whole_number("a whole number from 0 to 2**64 - 1", high=(1 << 64) - 1)


_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _size(text):
    """Bytes, with an optional binary suffix: 512M, 2G."""
    number, unit = text.rstrip("KMGTkmgt"), text[len(text.rstrip("KMGTkmgt")):].upper()
    try:
        value = int(number) * _SIZE_UNITS[unit]
    except (ValueError, KeyError):
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a size in bytes such as 512M or 2G, got {text!r}")
    return value


def _size_limit(text):
    """A size as _size takes it, or 0 for no limit."""
    return 0 if text.strip() == "0" else _size(text)


def _parser(prog=None):
    parser = argparse.ArgumentParser(
        prog=prog or _prog(),
        description="Convert an image-classification dataset into TFRecord shards "
                    "and print the completed meta information as JSON.",
        epilog=f"exit status: 0 all rows converted (or no more dropped than --allow-dropped), "
               f"{EXIT_DROPPED} more rows dropped (the output is complete; dropped_rows.jsonl "
               "lists them), 1 no record stored, bad input or a failed conversion, 2 usage error, "
               "130 interrupted, 143 terminated (SIGTERM). "
               "This is the convert command, run also without its name. "
               "Other commands: index IMAGE_ROOT OUT_DIR (a dataset from a folder tree), "
               "inspect OUT_DIR (check a conversion); add --help to each")
    parser.add_argument("meta_json", metavar="META_JSON",
                        help="meta JSON file with dataset_path and class_names")
    parser.add_argument("dataset_csv", metavar="DATASET_CSV",
                        help="CSV with columns image_name, annotation_name, train_only")
    parser.add_argument("out_dir", metavar="OUT_DIR",
                        help="output directory, made with its parents when missing")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="engine threads (default: the machine's cores), or worker "
                             "processes of --runner local or of the local cluster of --runner "
                             "dask (default: half the cores)")
    parser.add_argument("--shards", type=_positive, metavar="N",
                        help="shard files per split (default 4)")
    parser.add_argument("--jpeg-quality", type=_quality, metavar="Q",
                        help="JPEG quality (1-100) at which PNG images are re-encoded (default 75, "
                             "which loses detail; JPEG images are stored unchanged)")
    parser.add_argument("--memory-budget", type=_size, metavar="BYTES",
                        help="decoded image data held at once by all engine threads, per "
                             "block with --runner (default 1G; suffixes K, M, G)")
    parser.add_argument("--max-image-pixels", type=_pixels, metavar="N",
                        help="drop images of more pixels, read from their header, before "
                             "decoding (default 536870911, the most TensorFlow decodes; "
                             "0: no limit)")
    parser.add_argument("--max-image-bytes", type=_size_limit, metavar="BYTES",
                        help="drop image files larger than this, from their size, before "
                             "reading them (default 2047M, so that every record reads back; "
                             "suffixes K, M, G; 0: no limit)")
    parser.add_argument("--max-jpeg-scans", type=_scans, metavar="N",
                        help="drop JPEG images of more scans, each a pass over the whole "
                             "image at every read (default 500; 0: no limit)")
    parser.add_argument("--follow-outside-links", action="store_true",
                        help="also read images whose names (an absolute name, a '..') or links "
                             "lead outside dataset_path (by default such rows are dropped)")
    order = parser.add_mutually_exclusive_group()
    order.add_argument("--shuffle-seed", type=_seed, metavar="N",
                       help="take the rows in the order this seed draws, the same for the "
                            "engine and --runner (default 0)")
    order.add_argument("--no-shuffle", action="store_true",
                       help="keep the CSV's row order (rows go to shard row number mod N)")
    parser.add_argument("--allow-dropped", type=_count, metavar="N", default=0,
                        help="exit with status 0 when at most N rows could not be converted "
                             f"(default 0: any dropped row gives exit status {EXIT_DROPPED})")
    parser.add_argument("--reference", action="store_true",
                        help="convert with create_tfrecords instead of the engine")
    parser.add_argument("--runner", metavar="RUNNER",
                        help="convert with an Apache Beam pipeline: 'local' (worker processes "
                             "on this machine), 'dask' (a Dask scheduler given by "
                             "--dask_client_address after --, else a local Dask cluster) or a "
                             "Beam runner such as DataflowRunner, FlinkRunner, SparkRunner; the "
                             "runner's options follow --")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the traceback of an error")
    return parser


def _check_out_dir(path):
    from tavro.data_feeder.layout import (
        OutputBusyError, OutputLinkError, check_not_busy, refuse_links,
    )  # fmt: skip

    if os.path.exists(path) and not os.path.isdir(path):
        raise CommandError(f"output path is not a directory: {path}")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise CommandError(f"cannot make output directory {path}: {error}") from error
    try:
        check_not_busy(path)
        refuse_links(path)
    except (OutputBusyError, OutputLinkError) as error:
        raise CommandError(str(error)) from None


def _count_written(out_dir):
    """Records in the shards of each split (those the completion record names,
    when there is one), counted by walking their framing."""
    from tavro.data_feeder import engine
    from tavro.data_feeder.layout import split_paths

    written = {}
    for split in ("train", "test"):
        try:
            written[split] = sum(engine.scan_records(path) for path in split_paths(out_dir, split))
        except (OSError, ValueError) as error:
            raise CommandError(f"cannot check the {split} shards in {out_dir}: {error}") from error
    return written


def _dropped_rows(out_dir):
    """What the completion record says of the dropped rows, or None without one."""
    from tavro.data_feeder.layout import read_completion

    try:
        record = read_completion(out_dir)
    except ValueError as error:
        raise CommandError(str(error)) from None
    return None if record is None else record["rows_dropped"]


def _check_written(out_dir, result, written, dropped):
    """Compare the records in the shards with the rows converted and dropped."""
    from tavro.data_feeder.layout import UNSELECTED_REASON

    expected = result["num_training_images"] + result["num_test_images"]
    failed = sum(cause["rows"] for cause in dropped["by_cause"]
                 if cause["reason"] != UNSELECTED_REASON)
    read = result.get("num_training_rows", 0) + result.get("num_test_rows", 0)
    if sum(written.values()) != expected or expected + failed != read:
        raise CommandError(f"the shards in {out_dir} hold {sum(written.values())} of the "
                           f"{expected} images the conversion reported")


def _report_dropped(prog, out_dir, dropped, converted):
    """Dropped rows grouped by cause, the first few rows of each, on standard error."""
    from tavro.data_feeder.layout import UNSELECTED_REASON, cause_summary, dropped_row_text

    total = dropped["rows"]
    where = os.path.join(out_dir, dropped["file"] or "conversion.json")
    print(f"{prog}: {total} row{'s' if total != 1 else ''} dropped, by reason "
          f"(all listed in {where}):", file=sys.stderr)
    for cause in dropped["by_cause"]:
        print(f"  {cause_summary(cause)}", file=sys.stderr)
        if cause["reason"] == UNSELECTED_REASON and not converted and cause["rows"] == total:
            print("    (a single other value keeps the whole column as text, so that no "
                  "row reads as True or False)", file=sys.stderr)
        for row in cause["first"][:_SHOWN_PER_CAUSE]:
            print(f"    {dropped_row_text(row)}", file=sys.stderr)
        if cause["rows"] > _SHOWN_PER_CAUSE:
            print(f"    ... and {cause['rows'] - _SHOWN_PER_CAUSE} more", file=sys.stderr)



def _beam(runner=None):
    try:
        from tavro.data_feeder import beam
    except ImportError as error:
        if not (error.name or "").startswith("apache_beam"):
            raise
        raise CommandError('--runner needs Apache Beam: install the beam extra '
                           '(pip install "tavro[beam]")') from None
    if runner in ("dask", "DaskRunner"):
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise CommandError('--runner dask needs Dask: install the dask extra '
                               '(pip install "tavro[dask]")') from None
    return beam


def _image_options(args):
    """The image options given on the command line, as the engine takes them."""
    options = {}
    if args.jpeg_quality is not None:
        options["jpeg_quality"] = args.jpeg_quality
    if args.memory_budget is not None:
        options["memory_budget"] = args.memory_budget
    if args.max_image_pixels is not None:
        options["max_image_pixels"] = args.max_image_pixels or None
    if args.follow_outside_links:
        options["follow_outside_links"] = True
    if args.max_image_bytes is not None:
        options["max_image_bytes"] = args.max_image_bytes or None
    if args.max_jpeg_scans is not None:
        options["max_jpeg_scans"] = args.max_jpeg_scans or None
    return options


def _shuffle_seed(args):
    return None if args.no_shuffle else args.shuffle_seed or 0


def _convert_with_pipeline(args):
    # a local output's dropped rows are reported grouped, from its completion record
    report_rows = dataset.on_store(args.out_dir)
    with redirect_stdout(sys.stderr):
        return _beam().convert(args.meta_json, args.dataset_csv, args.out_dir,
                               num_shards=args.shards or 4, runner=args.runner,
                               workers=args.workers, beam_args=args.beam_args,
                               shuffle_seed=_shuffle_seed(args), report_rows=report_rows,
                               **_image_options(args))


def _convert(args):
    if args.runner:
        return _convert_with_pipeline(args)
    if args.reference:
        from tavro.data_feeder import layout, shardsmith

        shards = shardsmith._NUM_SHARDS
        if args.shards is not None:
            shardsmith._NUM_SHARDS = args.shards
        # create_tfrecords writes under the final names and leaves no record: an
        # earlier run's record and files would be taken for its own
        try:
            with layout.locked(args.out_dir), redirect_stdout(sys.stderr):
                layout.forget_completion(args.out_dir)
                _remove_other_shard_counts(args.out_dir, shardsmith._NUM_SHARDS)
                # standard output carries the JSON result alone
                return shardsmith.create_tfrecords(args.meta_json, args.dataset_csv, args.out_dir)
        finally:
            shardsmith._NUM_SHARDS = shards

    import tqdm

    from tavro.data_feeder import engine

    def set_total(total):
        bar.total = total
        bar.refresh()

    # the CSV is read by the conversion alone: it tells the bar its length
    with tqdm.tqdm(ncols=100, unit="row", file=sys.stderr) as bar:
        # the dropped rows are reported grouped, once the run is done
        return engine.convert(args.meta_json, args.dataset_csv, args.out_dir,
                              workers=args.workers, num_shards=args.shards or 4,
                              progress=bar.update, shuffle_seed=_shuffle_seed(args),
                              report_rows=False, on_total=set_total, **_image_options(args))


def _remove_other_shard_counts(out_dir, num_shards):
    """Remove the shards of an earlier run of another shard count, which
    create_tfrecords would leave beside its own."""
    from tavro.data_feeder.layout import parse_shard_name

    for name in os.listdir(out_dir):
        shard = parse_shard_name(name)
        if shard and shard[2] != num_shards:
            with suppress(FileNotFoundError):
                os.remove(os.path.join(out_dir, name))


def _check_store_output(out_dir):
    """The records of each split and the dropped rows, from the completion record
    of an output on an object store, each file it names checked to be there at
    its size (reading the records would download the whole output)."""
    beam = _beam()
    try:
        record = beam.read_store_completion(out_dir)
        if record is None:
            raise ValueError(f"no completion record in {out_dir}")
        return beam.check_store_output(out_dir, record), record["rows_dropped"]
    except (OSError, ValueError) as error:
        raise CommandError(f"cannot check the output in {out_dir}: {error}") from error


def _stored_counts(result, written):
    """create_tfrecords' result with the counts of the records stored, as the
    other converters give them, the rows read beside them."""
    rows = {"num_training_rows": result["num_training_images"],
            "num_test_rows": result["num_test_images"]}
    stored = {"num_training_images": written["train"], "num_test_images": written["test"]}
    return {**result, **stored, **rows}


def _run(args, prog):
    if args.runner:
        _beam(args.runner)
    else:
        for path in (args.meta_json, args.dataset_csv, args.out_dir):
            if dataset.on_store(path):
                raise CommandError(f"{path} is on an object store: convert it with --runner")
    # a path on an object store is the pipeline's to read
    meta = None
    if not dataset.on_store(args.meta_json):
        meta = dataset.checked_meta(args.meta_json, remote_images=bool(args.runner))
    if not dataset.on_store(args.dataset_csv):
        unused = dataset.check_csv(args.dataset_csv, meta, args.meta_json)
        if unused:
            print(f"{prog}: warning: {len(unused)} class{'es' if len(unused) != 1 else ''} of "
                  f'"class_names" without a row in {args.dataset_csv} (labelled all the same): '
                  f"{', '.join(map(repr, unused))}", file=sys.stderr)
    on_store = dataset.on_store(args.out_dir)
    if not on_store:
        _check_out_dir(args.out_dir)

    from tavro.data_feeder.layout import OutputBusyError, OutputLinkError

    start = time.perf_counter()
    try:
        result = _convert(args)
    except (OutputBusyError, OutputLinkError) as error:
        raise CommandError(str(error)) from None
    seconds = time.perf_counter() - start
    if on_store:
        written, dropped_rows = _check_store_output(args.out_dir)
    else:
        written = _count_written(args.out_dir)
        dropped_rows = None if args.reference else _dropped_rows(args.out_dir)
    converted = sum(written.values())
    if dropped_rows is None:
        # create_tfrecords has reported its dropped rows itself, and counts rows
        dropped = result["num_training_images"] + result["num_test_images"] - converted
        result = _stored_counts(result, written)
    else:
        _check_written(args.out_dir, result, written, dropped_rows)
        dropped = dropped_rows["rows"]
        if dropped:
            _report_dropped(prog, args.out_dir, dropped_rows, converted)
    read = result["num_training_rows"] + result["num_test_rows"]
    print(f"{prog}: {converted} records stored ({result['num_training_images']} training, "
          f"{result['num_test_images']} test), {dropped} row{'s' if dropped != 1 else ''} "
          f"dropped, {converted / max(seconds, 1e-9):.1f} images/s", file=sys.stderr)
    print(json.dumps(result, indent=2))
    if not converted:
        why = (f"every one of the {read} row{'s' if read != 1 else ''} read was dropped"
               if read else "the dataset CSV selects no row (train_only True or False)")
        print(f"{prog}: error: no record stored: {why}", file=sys.stderr)
        return 1
    if dropped > args.allow_dropped:
        print(f"{prog}: {dropped} row{'s' if dropped != 1 else ''} dropped, more than the "
              f"{args.allow_dropped} that --allow-dropped accepts (exit status {EXIT_DROPPED})",
              file=sys.stderr)
        return EXIT_DROPPED
    return 0


# first arguments that name another command, and its module
_COMMANDS = {"index": "tavro.data_feeder.index", "inspect": "tavro.data_feeder.verify"}
# the exit status of a command ended by SIGTERM (128 + the signal's number)
EXIT_TERMINATED = 128 + signal.SIGTERM


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised where Ctrl-C would be, so that a run cleans up the same way."""


def _terminated(signum, frame):
    raise _Terminated


@contextlib.contextmanager
def _sigterm_as_interrupt():
    # a handler can be set from the main thread only; elsewhere SIGTERM keeps its way
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _interrupted(prog, error):
    if isinstance(error, _Terminated):
        print(f"{prog}: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    print(f"{prog}: interrupted", file=sys.stderr)
    return 130


def main(argv=None):
    """Command-line entry point; returns the exit status."""
    try:
        with _sigterm_as_interrupt():
            return _main(argv)
    except _Terminated as error:
        # SIGTERM between two of _main's handlers
        return _interrupted(_prog(), error)


def _main(argv):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in _COMMANDS:
        prog = f"{_prog()} {argv[0]}"
        try:
            command = importlib.import_module(_COMMANDS[argv[0]])
            return command.main(argv[1:], prog=prog)
        except KeyboardInterrupt as error:
            return _interrupted(prog, error)
    # "convert" names the command that a bare META_JSON DATASET_CSV OUT_DIR runs
    named = bool(argv) and argv[0] == "convert"
    parser = _parser(f"{_prog()} convert" if named else None)
    argv = argv[1:] if named else argv
    # what follows "--" is for the Beam runner
    cut = argv.index("--") if "--" in argv else len(argv)
    argv, beam_args = argv[:cut], argv[cut + 1:]
    try:
        args = parser.parse_args(argv)
        if args.reference and args.workers is not None:
            parser.error("--workers applies to the engine, not to --reference")
        if args.reference and args.shuffle_seed is not None:
            parser.error("--shuffle-seed applies to the engine and --runner; "
                         "--reference keeps the CSV's order")
        if args.reference and args.runner:
            parser.error("--reference and --runner are two different converters")
        engine_only = [flag for flag, value in (("--jpeg-quality", args.jpeg_quality),
                                                ("--memory-budget", args.memory_budget),
                                                ("--max-image-pixels", args.max_image_pixels),
                                                ("--follow-outside-links",
                                                 args.follow_outside_links or None),
                                                ("--max-image-bytes", args.max_image_bytes),
                                                ("--max-jpeg-scans", args.max_jpeg_scans))
                       if value is not None]
        if engine_only and args.reference:
            parser.error(f"{engine_only[0]} applies to the engine and --runner, not to --reference")
        if beam_args and not args.runner:
            parser.error("options after -- are for --runner")
    except SystemExit as exit_:
        return exit_.code
    args.beam_args = beam_args
    try:
        status = _run(args, parser.prog)
    except KeyboardInterrupt as error:
        return _interrupted(parser.prog, error)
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
    return status or 0


if __name__ == "__main__":
    sys.exit(main())
