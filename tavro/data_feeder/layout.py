"""Where a conversion puts its shard files; no TensorFlow needed to find them."""

import os
import re
import struct

__all__ = ["SPLITS", "shard_paths", "count_records"]

SPLITS = ("train", "test")


def _check_split(split):
    if split not in SPLITS:
        raise ValueError(f"split must be 'train' or 'test', got {split!r}")


def shard_paths(out_path, split="train"):
    """Return the paths of the shard files of ``split`` in ``out_path``, shard 1 first.

    Raises ValueError for an unknown split or when shards of two different shard
    counts lie side by side (left over from an earlier conversion), and
    FileNotFoundError when ``out_path`` holds no shard of the split or a shard of
    the set is missing.
    """
    _check_split(split)
    out_path = os.fspath(out_path)
    if not os.path.isdir(out_path):
        raise FileNotFoundError(f"no such directory: {out_path}")
    pattern = re.compile(rf"{split}-(\d{{5,}})-of-(\d{{5,}})\.tfrecord")
    sets = {}
    for name in os.listdir(out_path):
        match = pattern.fullmatch(name)
        if match:
            number, total = int(match.group(1)), int(match.group(2))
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
            + ", ".join(f"{split}-{number:05d}-of-{total:05d}.tfrecord" for number in missing))
    return [shards[number] for number in range(1, total + 1)]


def count_records(path):
    """Number of records in a TFRecord file, read from its length headers alone.

    Raises ValueError when a length runs past the end of the file.
    """
    count, offset = 0, 0
    with open(path, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        while offset < size:
            header = handle.read(8)
            length, = struct.unpack("<Q", header) if len(header) == 8 else (size,)
            # a record is its length, the length's checksum, the data and its checksum
            offset += 8 + 4 + length + 4
            if offset > size:
                raise ValueError(f"{path}: record {count} runs past the end of the file")
            handle.seek(offset)
            count += 1
    return count
