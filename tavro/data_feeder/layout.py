"""Where a conversion puts its shard files; no TensorFlow needed to find them."""

import os
import re

__all__ = ["SPLITS", "shard_paths"]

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
