"""Check a conversion's output and show what it holds.

    python -m tavro.data_feeder inspect OUT_DIR [--meta META_JSON] [--sheet FILE.png]
    tavro-shardsmith inspect OUT_DIR ...

Reads every record of every train and test shard and of every statistics file
in OUT_DIR through TensorFlow, which verifies each record's checksums, and
checks that

- each image record holds the five entries of the layout, one value each;
- its image decodes (as the reader decodes it) to the stored height, width and
  depth;
- its label is one of the class labels;
- each statistics record holds a height and a width, and the statistics of a
  class list the sizes of exactly the training images of that class.

When the output holds a completion record (``conversion.json``, written last
by the engine and the Beam pipeline), every file it names must be there with
its size, record count and checksum, and no other shard file may lie beside
them. An output without one is described as such: written by
``create_tfrecords`` (which writes no record), or by a run that did not finish;
temporary files of a run that was killed make the output incomplete, a
failure, unless they lie beside an intact completed output (a run killed
before its commit): that is a warning, with how to remove them. A commit cut
short (its staged record left) is a failure; the next conversion finishes it.
Every file's framing is walked before TensorFlow reads it, so a
damaged length field is reported with its byte offset.

The class labels come from ``--meta`` (the meta JSON given to the conversion,
or the one it printed): label k is the k-th of the sorted class names. Without
``--meta`` they come from the completion record, else they are the names of
the statistics files, which holds when every class has training images; a
class with test images only then shows up as a label out of range, so pass
``--meta`` for such a dataset.

The records are read in batches and their images decoded on all cores, with a
progress bar on standard error.

Prints a table on standard output: records per file, records per class for
train and test, image sizes (min, median, max) and every problem found (file,
record index, what is wrong). ``--sheet`` also writes a contact sheet PNG, one
row per class labelled with its name and image count, showing its first
images. Exit status 1 when any check fails or the output cannot be read.
"""

import argparse
import collections
import concurrent.futures
import io
import os
import re
import statistics
import sys
import threading

from tavro.data_feeder.cli import CommandError, whole_number
from tavro.data_feeder.layout import IMAGE_FEATURES, STATISTICS_FEATURES

__all__ = ["Problem", "Checkup", "check_output", "format_report", "write_sheet",
           "sheet_size", "sheet_cell", "main"]

# contact-sheet geometry, in pixels
CELL = 64
GAP = 4
LABEL_WIDTH = 128
DEFAULT_SAMPLES = 8
BACKGROUND = (230, 230, 230)
EMPTY_CELL = (200, 200, 200)
# problems printed in full; the rest are only counted
_SHOWN_PROBLEMS = 100
# dropped rows shown for each cause
_SHOWN_DROPPED = 3
# records read from a file at once
_READ_BATCH = 2048
# files whose images decode at once: one file's pipeline alone leaves cores idle on small images
_FILES_DECODING = 4
# decoded shapes handed over at once
_DECODED_BATCH = 256

# the stored shape of an image record, and the size a statistics record holds
_SHAPE_ENTRIES = ("image/height", "image/width", "image/depth")
_SIZE_ENTRIES = ("image/height", "image/width")


class Problem(collections.namedtuple("Problem", "file record message")):
    """What is wrong, in which file (relative to OUT_DIR), at which record (or None)."""

    def __str__(self):
        where = self.file if self.record is None else f"{self.file} record {self.record}"
        return f"{where}: {self.message}"


class Checkup:
    """What ``check_output`` found."""

    def __init__(self, out_dir, class_names, class_source):
        self.out_dir = out_dir
        # label -> class name; empty when neither a meta file nor statistics name them
        self.class_names = class_names
        self.class_source = class_source
        self.files = []  # (file relative to out_dir, records read)
        self.counts = {"train": collections.Counter(), "test": collections.Counter()}  # by label
        self.sizes = {"train": [], "test": []}  # (height, width) of every good image
        self.train_sizes = collections.defaultdict(collections.Counter)  # label -> sizes
        self.statistics = {}  # class name -> Counter of (height, width)
        self.samples = collections.defaultdict(list)  # label -> encoded images
        self.problems = []
        self.warnings = []  # what is worth saying but fails no check
        self.train_problems = 0  # how many of the problems lie in the training shards
        self.completion = None  # what the output says of its own completeness
        self.recorded_counts = {}  # file -> records, as the completion record names them
        self.dropped = None  # what the completion record says of the dropped rows
        self.progress = lambda records: None  # told how many records were read

    @property
    def labels(self):
        """The labels worth a row: every named class and every label seen."""
        seen = set(self.counts["train"]) | set(self.counts["test"])
        return sorted(set(self.class_names) | seen)

    def name(self, label):
        return self.class_names.get(label, f"label {label}")


def _label_map(class_names):
    """label -> name as the conversion numbers them."""
    from tavro.data_feeder.layout import label_map

    return {label: name for name, label in label_map(class_names).items()}


def _read_meta(path):
    from tavro.data_feeder import dataset

    return dataset.class_names(dataset.read_meta(path), path)


def _statistics_names(out_dir):
    from tavro.data_feeder.layout import statistics_classes

    return statistics_classes(out_dir)


def _tf_message(error):
    """The first line of a TensorFlow error, without the op names around it."""
    message = (error.message or type(error).__name__).splitlines()[0]
    message = re.sub(r"\s*\[Op:[^\]]*\].*$", "", re.sub(r"^\{\{[^}]*\}\}\s*", "", message))
    return message or type(error).__name__


def _records(path, relative, checkup):
    """Yield (index, bytes) of each record of ``path``; a broken record ends the file."""
    import tensorflow as tf

    from tavro.data_feeder import engine

    count = 0
    # TensorFlow's reader trusts a length field; walk the framing first
    try:
        engine.scan_records(path)
        framed, broken = None, None
    except ValueError as error:
        framed, broken = error.records, f"unreadable record: {str(error).split(': ', 1)[-1]}"
    except OSError as error:
        # a file the completion record names but is missing is reported already
        if not any(problem.file == relative for problem in checkup.problems):
            checkup.problems.append(Problem(relative, None, f"cannot read: {error.strerror}"))
        return
    try:
        for serialized in _record_bytes(path, checkup.progress, framed):
            yield count, serialized
            count += 1
    except tf.errors.OpError as error:
        # the framing after a damaged record cannot be trusted, so stop there
        broken = f"unreadable record: {_tf_message(error)}"
    if broken:
        checkup.problems.append(Problem(relative, count, broken))
    expected = checkup.recorded_counts.get(relative.replace(os.sep, "/"))
    if expected is not None and broken is None and expected != count:
        checkup.problems.append(Problem(
            relative, None, f"holds {count} records, the completion record says {expected}"))
    checkup.files.append((relative, count))


def _record_bytes(path, progress, limit=None):
    """The records of ``path`` (the first ``limit`` of them, when given), read a
    batch at a time; a broken record raises the reader's error after every
    record before it was given out."""
    import tensorflow as tf

    done = 0
    dataset = tf.data.TFRecordDataset(path)
    if limit is not None:
        dataset = dataset.take(limit)
    try:
        for batch in dataset.batch(_READ_BATCH):
            records = batch.numpy()
            progress(len(records))
            yield from records
            done += len(records)
    except tf.errors.OpError:
        # the batch that held the broken record is lost whole: read it once more record
        # by record, up to the fault
        for serialized in dataset.skip(done):
            progress(1)
            yield serialized.numpy()
        raise


def _parse(serialized, relative, index, checkup):
    from google.protobuf.message import DecodeError
    import tensorflow as tf

    try:
        return tf.train.Example.FromString(serialized).features.feature
    except DecodeError:
        checkup.problems.append(Problem(relative, index, "not a tf.train.Example"))
        return None


def _single(feature, kind):
    """The one value of a feature of the given kind, or None."""
    if feature.WhichOneof("kind") != kind or len(getattr(feature, kind).value) != 1:
        return None
    return getattr(feature, kind).value[0]


def _entry_problem(features, layout_features):
    """What is wrong with a record's entries against the features of its kind
    (name -> kind of value, as the layout names them), or None."""
    expected = set(layout_features)
    kinds = {key: f"{kind}_list" for key, kind in layout_features.items()}
    missing = sorted(expected - set(features))
    if missing:
        return f"missing entries {', '.join(missing)}"
    extra = sorted(set(features) - expected)
    if extra:
        return f"unexpected entries {', '.join(extra)}"
    for key in sorted(expected):
        if _single(features[key], kinds[key]) is None:
            return f"entry {key} does not hold exactly one {kinds[key]} value"
    return None


def _decoded_shape(image_raw):
    """Shape of the image as the reader decodes it, or the decoder's complaint."""
    import tensorflow as tf

    try:
        return tuple(int(side) for side in tf.io.decode_jpeg(image_raw, channels=3).shape), None
    except tf.errors.OpError as error:
        return None, _tf_message(error)


def _decoded_batches(path):
    """(record indices, shapes) of the images in ``path`` that decode, in record order."""
    import tensorflow as tf

    image_raw = {"image_raw": tf.io.FixedLenFeature([], tf.string)}

    @tf.autograph.experimental.do_not_convert
    def shape(index, serialized):
        image = tf.io.decode_jpeg(
            tf.io.parse_single_example(serialized, image_raw)["image_raw"], channels=3)
        return index, tf.shape(image, out_type=tf.int64)

    # in order, so that a batch also tells which records before it failed
    return (tf.data.TFRecordDataset(path).enumerate()
            .map(shape, num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)
            .ignore_errors().batch(_DECODED_BATCH))


class _DecodedShapes:
    """The shapes of one file's images, handed over batch by batch while a worker
    decodes them (as the reader decodes them) on all cores.

    A record that is not an image record or whose image does not decode has no
    shape here; neither has anything from a broken record on, where the reader
    gives up the file. The checks decode those again alone, for the decoder's words.
    """

    def __init__(self, path):
        self.path = path
        self._shapes = {}
        self._through = -1  # every record up to here is decoded or left out
        self._finished = False
        self._changed = threading.Condition()

    def decode(self):
        """Decode every image of the file; runs on a worker thread."""
        from tavro.data_feeder.layout import count_records

        try:
            # a length past the file's end can bring TensorFlow's reader down: such a
            # file is left to the checks, which read it one record at a time
            count_records(self.path)
            for indices, shapes in _decoded_batches(self.path):
                indices = indices.numpy().tolist()
                with self._changed:
                    self._shapes.update(zip(indices, map(tuple, shapes.numpy().tolist())))
                    self._through = indices[-1]
                    self._changed.notify_all()
        finally:
            # whatever stopped the decoding, the images left are decoded alone
            with self._changed:
                self._finished = True
                self._changed.notify_all()

    def get(self, index):
        """The shape of record ``index``'s image, or None."""
        with self._changed:
            self._changed.wait_for(lambda: self._finished or self._through >= index)
            return self._shapes.get(index)


def _check_image_record(features, relative, index, split, checkup, samples, decoded=None):
    problem = _entry_problem(features, IMAGE_FEATURES)
    if problem:
        checkup.problems.append(Problem(relative, index, problem))
        return
    stored = tuple(_single(features[key], "int64_list") for key in _SHAPE_ENTRIES)
    label = _single(features["image_label"], "int64_list")
    image_raw = _single(features["image_raw"], "bytes_list")
    shape, complaint = decoded if decoded is not None else _decoded_shape(image_raw)
    bad = []
    if shape is None:
        bad.append(f"image does not decode: {complaint}")
    elif shape != stored:
        bad.append("stored height, width, depth {} differ from the decoded image's {}".format(
            "x".join(map(str, stored)), "x".join(map(str, shape))))
    known = label in checkup.class_names if checkup.class_names else label >= 0
    if not known:
        count = len(checkup.class_names)
        bad.append(f"label {label} out of range (0 to {count - 1}, {checkup.class_source})"
                   if count else f"label {label} is negative")
    if bad:
        checkup.problems.append(Problem(relative, index, "; ".join(bad)))
        return
    checkup.counts[split][label] += 1
    checkup.sizes[split].append(shape[:2])
    if split == "train":
        checkup.train_sizes[label][shape[:2]] += 1
    if len(checkup.samples[label]) < samples:
        checkup.samples[label].append(image_raw)


def _check_shards(out_dir, checkup, samples):
    # the images of the next files decode on all cores while this thread checks records
    decoder = concurrent.futures.ThreadPoolExecutor(_FILES_DECODING,
                                                    thread_name_prefix="inspect-decode")
    try:
        _check_split_shards(out_dir, checkup, samples, decoder)
    finally:
        decoder.shutdown(cancel_futures=True)


def _check_split_shards(out_dir, checkup, samples, decoder):
    from tavro.data_feeder.layout import SPLITS, split_paths

    for split in SPLITS:
        try:
            # the folder's state is _check_completion's to report
            paths = split_paths(out_dir, split, check=False)
        except (OSError, ValueError) as error:
            checkup.problems.append(Problem(f"{split} shards", None, str(error)))
            checkup.train_problems += split == "train"
            continue
        decoding = [_DecodedShapes(path) for path in paths]
        for shapes in decoding:
            decoder.submit(shapes.decode)
        for path, shapes in zip(paths, decoding):
            relative = os.path.basename(path)
            before = len(checkup.problems)
            _check_shard(path, relative, split, checkup, samples, shapes)
            if split == "train":
                checkup.train_problems += len(checkup.problems) - before


def _check_shard(path, relative, split, checkup, samples, shapes):
    """Check a shard's image records; ``shapes`` are its images' (_DecodedShapes)."""
    for index, serialized in _records(path, relative, checkup):
        features = _parse(serialized, relative, index, checkup)
        if features is not None:
            # an image left out of ``shapes`` is decoded again alone, for the decoder's words
            shape = shapes.get(index)
            _check_image_record(features, relative, index, split, checkup, samples,
                                None if shape is None else (shape, None))


def _check_statistics_file(path, relative, checkup):
    sizes = collections.Counter()
    for index, serialized in _records(path, relative, checkup):
        features = _parse(serialized, relative, index, checkup)
        if features is None:
            continue
        problem = _entry_problem(features, STATISTICS_FEATURES)
        if problem is None:
            size = tuple(_single(features[key], "float_list") for key in _SIZE_ENTRIES)
            if all(side >= 1 and side == int(side) for side in size):
                sizes[tuple(int(side) for side in size)] += 1
                continue
            problem = f"height and width {size[0]:g}, {size[1]:g} are not positive whole numbers"
        checkup.problems.append(Problem(relative, index, problem))
    return sizes


def _check_statistics(out_dir, checkup):
    """Read every statistics file and compare it with the training images of its class."""
    from tavro.data_feeder.layout import statistics_name, statistics_path

    names = _statistics_names(out_dir)
    for name in names:
        checkup.statistics[name] = _check_statistics_file(
            statistics_path(out_dir, name), statistics_name(name), checkup)
    # a training record that failed its checks would make every comparison below fail too
    if not checkup.class_names or checkup.train_problems:
        return
    labels = {name: label for label, name in checkup.class_names.items()}
    for name in sorted(set(names) | {checkup.class_names[label]
                                     for label in checkup.train_sizes}):
        relative = statistics_name(name)
        listed = checkup.statistics.get(name)
        images = checkup.train_sizes.get(labels.get(name), collections.Counter())
        if listed is None:
            checkup.problems.append(Problem(
                relative, None, f"missing, while the train shards hold "
                                f"{sum(images.values())} images of class {name!r}"))
        elif name not in labels:
            checkup.problems.append(Problem(
                relative, None, f"class {name!r} is not a class of the conversion "
                                "(left over from an earlier one?)"))
        elif sum(listed.values()) != sum(images.values()):
            checkup.problems.append(Problem(
                relative, None, f"lists {sum(listed.values())} image sizes for "
                                f"{sum(images.values())} training images of class {name!r}"))
        elif listed != images:
            checkup.problems.append(Problem(
                relative, None, f"lists other image sizes than the {sum(images.values())} "
                                f"training images of class {name!r} have"))


def _check_completion(out_dir, checkup):
    """Compare the files with the completion record, if any; return the record."""
    from tavro.data_feeder import engine
    from tavro.data_feeder.layout import (
        COMPLETION_RECORD, STAGING_DIR, is_busy, parse_shard_name, read_completion,
        stale_staging_note, staging_leftovers,
    )  # fmt: skip

    leftovers = staging_leftovers(out_dir)
    try:
        record = read_completion(out_dir)
    except ValueError as error:
        record = error
    if leftovers is not None:
        temporary = f"({len(leftovers)} temporary files)"
        staged = os.path.join(STAGING_DIR, COMPLETION_RECORD)
        if is_busy(out_dir):
            checkup.problems.append(Problem(
                STAGING_DIR, None,
                f"incomplete: a conversion is writing into this folder now {temporary}"))
        elif staged in leftovers:
            checkup.problems.append(Problem(
                STAGING_DIR, None, f"incomplete: a commit did not finish {temporary}; the next "
                                   "conversion into the folder finishes it"))
        elif isinstance(record, dict):
            # killed before its commit: the committed output beside it is whole
            checkup.warnings.append(f"{stale_staging_note(out_dir)} {temporary}")
        else:
            checkup.problems.append(Problem(
                STAGING_DIR, None, f"incomplete: a conversion did not finish {temporary}"))
    if isinstance(record, ValueError):
        checkup.problems.append(Problem(COMPLETION_RECORD, None, str(record)))
        checkup.completion = "completion record: unreadable"
        return None
    if record is None:
        checkup.completion = ("no completion record: written by create_tfrecords, "
                              "or by a run that did not finish")
        return None
    named = set()
    for entry in record["files"]:
        name = entry.get("name")
        named.add(name)
        path = os.path.join(out_dir, *str(name).split("/"))
        if not os.path.isfile(path):
            checkup.problems.append(Problem(name, None, "named by the completion record "
                                                        "but missing"))
            continue
        checkup.recorded_counts[name] = entry.get("records")
        size = os.path.getsize(path)
        if size != entry.get("bytes"):
            checkup.problems.append(Problem(
                name, None, f"holds {size} bytes, the completion record says {entry.get('bytes')}"))
        elif f"{engine.file_crc32c(path):08x}" != entry.get("crc32c"):
            checkup.problems.append(Problem(
                name, None, "its CRC-32C differs from the completion record's"))
    for name in sorted(os.listdir(out_dir)):
        if parse_shard_name(name) and name not in named:
            checkup.problems.append(Problem(
                name, None, "a shard file the completion record does not name "
                            "(left over from another run?)"))
    dropped = record.get("rows_dropped")
    if isinstance(dropped, dict) and isinstance(dropped.get("by_cause"), list):
        checkup.dropped = dropped
    checkup.completion = (f"completion record: {COMPLETION_RECORD}, "
                          f"{len(record['files'])} files")
    return record


def check_output(out_dir, class_names=None, samples=DEFAULT_SAMPLES, progress=None):
    """Check every record under ``out_dir``; return an Checkup.

    ``class_names`` is the conversion's class list (any order); None takes the
    label map of the completion record, or without one infers it from the
    statistics files. ``samples`` encoded images per class are kept for the
    contact sheet. ``progress``, when given, is called with the number of
    records read, batch by batch.
    """
    from tavro.data_feeder.layout import label_names

    out_dir = os.fspath(out_dir)
    if not os.path.isdir(out_dir):
        raise CommandError(f"output directory not found: {out_dir}")
    checkup = Checkup(out_dir, {}, "")
    record = _check_completion(out_dir, checkup)
    if class_names is not None:
        checkup.class_names = _label_map(class_names)
        checkup.class_source = "class names of the meta file"
    elif record is not None and record.get("class_names") is not None:
        checkup.class_names = label_names(record)
        checkup.class_source = "class names of the completion record"
    else:
        checkup.class_names = _label_map(_statistics_names(out_dir))
        checkup.class_source = "class names of the statistics files"
    if progress is not None:
        checkup.progress = progress
    _check_shards(out_dir, checkup, samples)
    _check_statistics(out_dir, checkup)
    return checkup


def _record_total(out_dir):
    """Records in every file that ``check_output`` reads, from their length headers;
    None when a file cannot be counted (the check itself will say why)."""
    from tavro.data_feeder.layout import SPLITS, count_records, split_paths, statistics_path

    try:
        paths = [path for split in SPLITS for path in split_paths(out_dir, split, check=False)]
        paths += [statistics_path(out_dir, name) for name in _statistics_names(out_dir)]
        return sum(count_records(path) for path in paths)
    except (OSError, ValueError):
        return None


def _progress_bar(out_dir):
    import tensorflow  # noqa: F401  (started before the bar, so that its rate is the check's)
    import tqdm

    # nothing to show for a missing directory, only the error
    return tqdm.tqdm(total=_record_total(out_dir), unit="record", ncols=100, file=sys.stderr,
                     disable=not os.path.isdir(out_dir))


def _size_range(values):
    if not values:
        return ["-", "-", "-"]
    return [str(min(values)), f"{statistics.median(values):g}", str(max(values))]


def _table(header, rows):
    widths = [max(len(str(row[column])) for row in [header, *rows])
              for column in range(len(header))]
    lines = []
    for row in [header, *rows]:
        cells = [str(cell).ljust(width) if column == 0 else str(cell).rjust(width)
                 for column, (cell, width) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


def format_report(checkup):
    """The table that ``inspect`` prints, as text."""
    lines = _table(["file", "records"], checkup.files)
    lines.append("")
    class_rows = [[checkup.name(label), label, checkup.counts["train"][label],
                   checkup.counts["test"][label]] for label in checkup.labels]
    class_rows.append(["all", "", sum(checkup.counts["train"].values()),
                       sum(checkup.counts["test"].values())])
    lines += _table(["class", "label", "train", "test"], class_rows)
    lines.append("")
    size_rows = []
    for split in ("train", "test"):
        for axis, what in enumerate(("height", "width")):
            size_rows.append([f"{split} {what}",
                              *_size_range([size[axis] for size in checkup.sizes[split]])])
    lines += _table(["image size", "min", "median", "max"], size_rows)
    lines.append("")
    if checkup.completion:
        lines.append(checkup.completion)
    if checkup.dropped is not None:
        lines += _dropped_lines(checkup.dropped)
    lines.append(f"classes: {len(checkup.class_names)}, {checkup.class_source}")
    lines += [f"warning: {warning}" for warning in checkup.warnings]
    if not checkup.problems:
        lines.append("problems: none")
    else:
        lines.append(f"problems: {len(checkup.problems)}")
        lines += [f"  {problem}" for problem in checkup.problems[:_SHOWN_PROBLEMS]]
        if len(checkup.problems) > _SHOWN_PROBLEMS:
            lines.append(f"  ... and {len(checkup.problems) - _SHOWN_PROBLEMS} more")
    return "\n".join(lines)


def _dropped_lines(dropped):
    """The dropped rows a completion record lists: their number, then each cause
    with its count and first rows."""
    from tavro.data_feeder.layout import cause_summary, dropped_row_text

    total = dropped.get("rows", 0)
    if not total:
        return ["dropped rows: none"]
    where = f" (all listed in {dropped['file']})" if dropped.get("file") else ""
    lines = [f"dropped rows: {total}{where}"]
    for cause in dropped["by_cause"]:
        lines.append(f"  {cause_summary(cause)}")
        lines += [f"    {dropped_row_text(row)}" for row in cause["first"][:_SHOWN_DROPPED]]
        if cause["rows"] > _SHOWN_DROPPED:
            lines.append(f"    ... and {cause['rows'] - _SHOWN_DROPPED} more")
    return lines


def sheet_size(rows, samples):
    """(width, height) of a contact sheet of ``rows`` classes and ``samples`` columns."""
    return LABEL_WIDTH + samples * (CELL + GAP) + GAP, rows * (CELL + GAP) + GAP


def sheet_cell(row, column):
    """(left, top, right, bottom) of the image cell at ``row``, ``column``."""
    left, top = LABEL_WIDTH + GAP + column * (CELL + GAP), GAP + row * (CELL + GAP)
    return left, top, left + CELL, top + CELL


def _font(size):
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1 has only its bitmap font
        return ImageFont.load_default()


def write_sheet(checkup, path, samples=DEFAULT_SAMPLES):
    """Write a PNG contact sheet: one row per class, its first ``samples`` images."""
    from PIL import Image, ImageDraw, ImageOps

    labels = checkup.labels
    sheet = Image.new("RGB", sheet_size(len(labels), samples), BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    name_font, count_font = _font(16), _font(12)
    for row, label in enumerate(labels):
        left, top, _, _ = sheet_cell(row, 0)
        count = checkup.counts["train"][label] + checkup.counts["test"][label]
        draw.text((GAP, top + 8), checkup.name(label)[:14], fill="black", font=name_font)
        draw.text((GAP, top + 32), f"{count} images", fill="dimgray", font=count_font)
        for column in range(samples):
            box = sheet_cell(row, column)
            encoded = checkup.samples[label][column:column + 1]
            if not encoded:
                draw.rectangle(box[:2] + (box[2] - 1, box[3] - 1), fill=EMPTY_CELL)
                continue
            with Image.open(io.BytesIO(encoded[0])) as image:
                thumb = ImageOps.contain(image.convert("RGB"), (CELL, CELL))
            sheet.paste(thumb, (box[0] + (CELL - thumb.width) // 2,
                                box[1] + (CELL - thumb.height) // 2))
    sheet.save(path, format="PNG")


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Check every record of a conversion's output and print what it holds; "
                    "exit status 1 when a check fails.")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="output directory of a conversion")
    parser.add_argument("--meta", metavar="META_JSON",
                        help="meta JSON with the class names (default: those of the "
                             "completion record conversion.json, else the names of the "
                             "statistics files)")
    parser.add_argument("--sheet", metavar="FILE.png", help="write a contact sheet PNG")
    parser.add_argument("--samples", type=whole_number("a positive whole number", low=1),
                        default=DEFAULT_SAMPLES, metavar="N",
                        help=f"images per class on the sheet (default {DEFAULT_SAMPLES})")
    return parser


def main(argv=None, prog="python -m tavro.data_feeder inspect"):
    """Command-line entry point; returns the exit status."""
    parser = _parser(prog)
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return exit_.code
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    try:
        class_names = None if args.meta is None else _read_meta(args.meta)
        with _progress_bar(args.out_dir) as bar:
            checkup = check_output(args.out_dir, class_names, args.samples, progress=bar.update)
        print(format_report(checkup))
        if args.sheet:
            write_sheet(checkup, args.sheet, args.samples)
    except (CommandError, OSError) as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    return 1 if checkup.problems else 0


if __name__ == "__main__":
    sys.exit(main())
