"""The completion record: what it holds, how it is read and written, and the
checks a reader makes of an output against it."""

import json
import logging
import os
import shlex
import stat

from tavro.data_feeder.layout.lock import is_busy
from tavro.data_feeder.layout.names import (
    COMPLETION_RECORD, STAGING_DIR, _check_split, _is_output_name, _local, _split_of, shard_paths,
)  # fmt: skip
from tavro.data_feeder.layout.outcomes import DroppedRows

# 2: rows_dropped counts the dropped rows by reason (they are listed in their
# own file); a record of version 1 listed every row there, and still reads
FORMAT_VERSION = 2
_READABLE_VERSIONS = (1, 2)

# one logger for every part of the layout
_LOGGER = logging.getLogger(__package__)

# the features of the two record kinds, as the completion record names them
IMAGE_FEATURES = {"image_raw": "bytes", "image/height": "int64", "image/width": "int64",
                  "image/depth": "int64", "image_label": "int64"}
STATISTICS_FEATURES = {"image/height": "float", "image/width": "float"}


class IncompleteOutputError(ValueError):
    """An output whose commit did not finish, or whose files differ from its record."""


def read_completion(out_path):
    """The completion record of ``out_path`` as a dict, or None when there is none.

    Raises ValueError when the record is there but cannot be read as one.
    """
    path = os.path.join(os.fspath(out_path), COMPLETION_RECORD)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ValueError(f"cannot read the completion record {path}: {error}") from error
    return parse_completion(data, path)


def parse_completion(data, path):
    """The completion record in ``data`` (the bytes of the file ``path``), checked
    as ``read_completion`` checks it."""
    try:
        record = json.loads(data)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"cannot read the completion record {path}: {error}") from error
    if not isinstance(record, dict) or not isinstance(record.get("files"), list):
        raise ValueError(f"{path} is not a completion record")
    if record.get("format_version") not in _READABLE_VERSIONS:
        raise ValueError(f"{path} has format version {record.get('format_version')!r}; "
                         f"this version reads {' and '.join(map(str, _READABLE_VERSIONS))}")
    names = record.get("class_names")
    if names is not None and not (isinstance(names, list) and all(
            name is None or isinstance(name, str) for name in names)):
        raise ValueError(f"{path}: class_names is not a list of class names")
    for entry in record["files"]:
        # a reader opens what the record names: nothing outside the output
        if not (isinstance(entry, dict) and _is_output_name(entry.get("name"))
                and all(isinstance(entry.get(key), int) for key in ("records", "bytes"))
                and isinstance(entry.get("crc32c"), str)):
            raise ValueError(f"{path} names a file entry that is not one of an output: {entry!r}")
    return record


def label_map(class_names):
    """class name -> label, as a conversion numbers its classes: label k is the
    k-th of the sorted names (a repeated name keeps its last position)."""
    return {name: label for label, name in enumerate(sorted(class_names))}


def label_names(record):
    """label -> class name, from a completion record."""
    return {label: name for label, name in enumerate(record.get("class_names") or [])
            if name is not None}


def staging_leftovers(out_path):
    """Relative names of the files a run left unfinished under ``out_path``; None
    when no run is unfinished (or under way)."""
    staging = os.path.join(os.fspath(out_path), STAGING_DIR)
    if not os.path.isdir(staging):
        return None
    found = []
    for folder, _, names in os.walk(staging):
        found += [os.path.relpath(os.path.join(folder, name), out_path) for name in names]
    return sorted(found)


def split_paths(out_path, split="train", *, check=True):
    """The shard files of a split: those the completion record names, when there
    is one, else those found by name (``shard_paths``).

    With ``check`` the output must be committed (see ``committed_record``);
    without it the files are taken as they lie, whatever state the folder is in.
    """
    _check_split(split)
    out_path = os.fspath(out_path)
    record = committed_record(out_path) if check else read_completion(out_path)
    if record is None:
        return shard_paths(out_path, split)
    return [_local(out_path, entry["name"]) for entry in record["files"]
            if entry.get("split") == split]


def committed_record(out_path, *, warn=True):
    """The completion record of an output that readers may read, or None for an
    output without one and without staging (as ``create_tfrecords`` writes it).

    Raises IncompleteOutputError, naming the cause, when a commit into
    ``out_path`` did not finish (or is under way), when a run left its staging
    folder but no completion record, or when a file the record names is
    missing or of another size; ValueError when the record cannot be read.
    Staging left beside an intact output is logged as a warning (with
    ``warn``), once per staging folder.
    """
    record, note = _committed(os.fspath(out_path))
    if note and warn:
        _warn_once(*note)
    return record


def _committed(out_path):
    """(record or None, (staging key, warning) or None); see ``committed_record``."""
    staging = os.path.join(out_path, STAGING_DIR)
    try:
        staged = os.stat(staging, follow_symlinks=False)
    except FileNotFoundError:
        staged = None
    except NotADirectoryError:
        raise FileNotFoundError(f"not a directory: {out_path}") from None
    busy = staged is not None and is_busy(out_path)
    if staged is not None and os.path.lexists(os.path.join(staging, COMPLETION_RECORD)):
        doing = "is under way" if busy else "did not finish"
        raise IncompleteOutputError(
            f"{out_path}: a commit of a conversion {doing} "
            f"({os.path.join(staging, COMPLETION_RECORD)} is there); the next conversion "
            "into the folder finishes it")
    record = read_completion(out_path)
    if record is None:
        if staged is None:
            return None, None
        doing = ("a conversion is writing into it now" if busy
                 else f"a conversion did not finish ({staging} is left)")
        raise IncompleteOutputError(f"{out_path} holds no completion record: {doing}; "
                                    "rerun the conversion")
    record_path = os.path.join(out_path, COMPLETION_RECORD)
    for entry in record["files"]:
        path = _local(out_path, entry["name"])
        try:
            info = os.stat(path)
        except FileNotFoundError:
            raise IncompleteOutputError(
                f"{path} is missing, while the completion record {record_path} names it"
            ) from None
        if not stat.S_ISREG(info.st_mode) or info.st_size != entry["bytes"]:
            raise IncompleteOutputError(
                f"{path} holds {info.st_size} bytes, the completion record {record_path} "
                f"says {entry['bytes']}")
    if staged is None or busy:
        return record, None
    return record, ((staging, staged.st_ino, staged.st_mtime_ns), stale_staging_note(out_path))


def stale_staging_note(out_path):
    """What to say of a staging folder left beside an intact output."""
    staging = os.path.join(os.fspath(out_path), STAGING_DIR)
    return (f"{staging} was left by a conversion that did not finish; the output beside it "
            f"is intact. Remove it with: rm -r {shlex.quote(staging)} "
            "(the next conversion into the folder removes it too)")


_warned = set()


def _warn_once(key, message):
    if key not in _warned:
        _warned.add(key)
        _LOGGER.warning("%s", message)


def run_arguments(meta_json, dataset_csv, **options):
    """What the completion record says a run was given: paths as absolute text, a
    stream as None."""
    def described(source):
        if isinstance(source, (str, bytes, os.PathLike)):
            text = os.fsdecode(source)
            # an object-store URL stays as it is
            return text if "://" in text else os.path.abspath(text)
        return None

    return {"meta_json": described(meta_json), "dataset_csv": described(dataset_csv), **options}


def _names_by_label(label_map):
    """The class name of each label, None where no class has the label."""
    names = [None] * (max(label_map.values(), default=-1) + 1)
    for name, label in label_map.items():
        names[label] = name if isinstance(name, str) else str(name)
    return names


def completion_record(files, *, arguments, label_map, dropped_rows, unselected_rows=()):
    """The completion record of a run, as a dict: see ``Staging.commit``.

    ``dropped_rows`` is a ``DroppedRows`` that has seen every dropped row (its
    file among ``files``), or the outcomes themselves, (row, image, reason,
    cause, detail) each, for a record without a dropped-rows file; the record
    keeps their counts by reason and cause, and the first few of each.
    """
    if not isinstance(dropped_rows, DroppedRows):
        outcomes, dropped_rows = dropped_rows, DroppedRows()
        for outcome in outcomes:
            dropped_rows.add(outcome)
    dropped_rows.add_unselected(unselected_rows)
    entries = []
    for entry in sorted(files, key=lambda entry: entry["name"]):
        entries.append({"name": entry["name"], "split": _split_of(entry["name"]),
                        "records": int(entry["records"]), "bytes": int(entry["bytes"]),
                        "crc32c": entry["crc32c"]})
    return {
        "format_version": FORMAT_VERSION,
        "arguments": arguments,
        "class_names": _names_by_label(label_map),
        "features": {"image": IMAGE_FEATURES, "statistics": STATISTICS_FEATURES},
        "files": entries,
        "rows_converted": sum(entry["records"] for entry in entries if entry["split"]),
        "rows_dropped": dropped_rows.summary(),
    }


def record_bytes(record):
    """The completion record as its file holds it."""
    return (json.dumps(record, indent=1, ensure_ascii=False) + "\n").encode()


def labels_bytes(record):
    """labels.txt of a completion record: line k (from 0) names label k's class."""
    return "".join(f"{'' if name is None else name}\n" for name in record["class_names"]).encode()


def count_records(path):
    """Number of records in a TFRecord file, from its framing walked natively.

    Raises ValueError naming the file and byte offset when a length or its
    checksum is damaged, or a record runs past the end of the file.
    """
    from tavro.data_feeder import engine

    return engine.scan_records(path)
