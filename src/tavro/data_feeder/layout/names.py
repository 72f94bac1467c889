"""The names of a conversion's files, and where they lie in an output folder."""

import os
import re

from tavro.data_feeder.naming import STATISTICS_SUFFIX as _STATISTICS_SUFFIX

SPLITS = ("train", "test")
COMPLETION_RECORD = "conversion.json"
LABELS_FILE = "labels.txt"
STAGING_DIR = ".incomplete"
LOCK_FILE = ".conversion.lock"
STATISTICS_DIR = "statistics"
_SHARD = re.compile(r"(train|test)-(\d{5,})-of-(\d{5,})\.tfrecord")
# the dropped rows of a run, one JSON object a line
DROPPED_ROWS_FILE = "dropped_rows.jsonl"


def _check_split(split):
    if split not in SPLITS:
        raise ValueError(f"split must be 'train' or 'test', got {split!r}")


def shard_name(split, shard, num_shards):
    """The file name of shard ``shard`` (from 1) of ``num_shards`` of a split."""
    _check_split(split)
    return f"{split}-{shard:05d}-of-{num_shards:05d}.tfrecord"


def statistics_name(class_name):
    """The relative name of a class's statistics file, "/"-separated."""
    return f"{STATISTICS_DIR}/{class_name}{_STATISTICS_SUFFIX}"


def parse_shard_name(name):
    """(split, shard, num_shards) of a shard's file name, or None for another name."""
    match = _SHARD.fullmatch(name)
    return None if match is None else (match.group(1), int(match.group(2)), int(match.group(3)))


def statistics_class(name):
    """The class whose statistics file has the relative name ``name`` ("/"-separated),
    or None for another name."""
    folder, _, file_name = name.partition("/")
    if folder != STATISTICS_DIR or "/" in file_name or not file_name.endswith(_STATISTICS_SUFFIX):
        return None
    return file_name[:-len(_STATISTICS_SUFFIX)]


def statistics_path(out_path, class_name):
    """Where a class's statistics file lies in ``out_path``."""
    return _local(out_path, statistics_name(class_name))


def statistics_classes(out_path):
    """The class names that have a statistics file in ``out_path``, sorted."""
    directory = os.path.join(os.fspath(out_path), STATISTICS_DIR)
    if not os.path.isdir(directory):
        return []
    return sorted(name[:-len(_STATISTICS_SUFFIX)] for name in os.listdir(directory)
                  if name.endswith(_STATISTICS_SUFFIX))


def _local(out_path, name):
    return os.path.join(out_path, *name.split("/"))


def is_output_name(name):
    """Whether ``name`` is the relative name of a shard or statistics file."""
    return _is_output_name(name)


def _is_output_name(name):
    if not isinstance(name, str):
        return False
    if name == DROPPED_ROWS_FILE:
        return True
    if _SHARD.fullmatch(name):
        return True
    return statistics_class(name) is not None and "\0" not in name


def shard_paths(out_path, split="train"):
    """Return the paths of the shard files of ``split`` in ``out_path``, shard 1 first.

    Found by their names, whatever the completion record says (see
    ``split_paths``). Raises ValueError for an unknown split or when shards of
    two different shard counts lie side by side (left over from an earlier
    conversion), and FileNotFoundError when ``out_path`` holds no shard of the
    split or a shard of the set is missing.
    """
    _check_split(split)
    out_path = os.fspath(out_path)
    if not os.path.isdir(out_path):
        raise FileNotFoundError(f"no such directory: {out_path}")
    sets = {}
    for name in os.listdir(out_path):
        match = _SHARD.fullmatch(name)
        if match and match.group(1) == split:
            number, total = int(match.group(2)), int(match.group(3))
            sets.setdefault(total, {})[number] = os.path.join(out_path, name)
    if not sets:
        raise FileNotFoundError(
            f"no {split} shard files ({split}-NNNNN-of-NNNNN.tfrecord) in {out_path}")
    if len(sets) > 1:
        counts = ", ".join(str(total) for total in sorted(sets))
        raise ValueError(
            f"{out_path} holds {split} shards of several shard counts ({counts}); "
            "remove the ones left over from an earlier conversion")
    (total, shards), = sets.items()
    missing = [number for number in range(1, total + 1) if number not in shards]
    if missing:
        raise FileNotFoundError(
            f"{out_path} lacks {split} shard(s) "
            + ", ".join(shard_name(split, number, total) for number in missing))
    return [shards[number] for number in range(1, total + 1)]


def _split_of(name):
    match = _SHARD.fullmatch(name)
    return match.group(1) if match else None
