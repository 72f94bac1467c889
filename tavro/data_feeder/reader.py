"""Read back what ``create_tfrecords`` wrote.

A conversion leaves, directly in its output directory, the shard files
``train-0000k-of-0000N.tfrecord`` and ``test-0000k-of-0000N.tfrecord`` of
image records, and under ``statistics/`` one file of (height, width) records
per class of the training set.

- ``shard_paths(out_path, split="train")``: the shard files of a split, shard 1 first.
- ``read_split(out_path, split="train")``: a ``tf.data.Dataset`` of ``(image, label)``.
- ``parse_image_record(serialized)``: one serialized image record to ``(image, label)``.
- ``read_statistics(out_path)``: ``{class_name: [(height, width), ...]}``.
- ``read_class_names(out_path)``: the class name of each label.

An output with a completion record (``conversion.json``) is read through it:
the files it names, its label map. Every file's framing is walked before
TensorFlow reads it, so a damaged length field is reported with the file and
byte offset instead of reaching TensorFlow's reader.
"""

import os

import tensorflow as tf

# the file layout needs no TensorFlow: the command line reads it without
from tavro.data_feeder.layout import (
    LABELS_FILE, SPLITS, _check_split, label_names, read_completion, shard_paths, split_paths,
)  # fmt: skip

__all__ = ["SPLITS", "shard_paths", "parse_image_record", "read_split", "read_statistics",
           "read_class_names"]

_IMAGE_FEATURES = {
    "image_raw": tf.io.FixedLenFeature([], tf.string),
    "image/height": tf.io.FixedLenFeature([], tf.int64),
    "image/width": tf.io.FixedLenFeature([], tf.int64),
    "image/depth": tf.io.FixedLenFeature([], tf.int64),
    "image_label": tf.io.FixedLenFeature([], tf.int64),
}
_STATISTICS_SUFFIX = ".tfrecord"


def parse_image_record(serialized):
    """Decode one serialized image record into ``(image, label)``.

    ``image`` is a uint8 tensor of shape (height, width, 3) decoded from the
    stored JPEG bytes; ``label`` is the int64 class index. The decoded shape must
    match the stored height, width and depth, otherwise reading fails with
    InvalidArgumentError rather than handing out a wrongly shaped image.
    """
    record = tf.io.parse_single_example(serialized, _IMAGE_FEATURES)
    image = tf.io.decode_jpeg(record["image_raw"], channels=3)
    stored_shape = tf.stack(
        [record["image/height"], record["image/width"], record["image/depth"]])
    # An image whose file carries an orientation tag can be stored with the
    # shape of its rotated view; reshaping would scramble it, so refuse instead.
    shape_check = tf.debugging.assert_equal(
        tf.shape(image, out_type=tf.int64), stored_shape,
        message="decoded image shape differs from the stored height, width, depth")
    with tf.control_dependencies([shape_check]):
        image = tf.ensure_shape(tf.identity(image), [None, None, 3])
    return image, record["image_label"]


def read_split(out_path, split="train"):
    """Return a ``tf.data.Dataset`` of the ``(image, label)`` pairs of one split.

    ``split`` is "train" or "test". The records come shard after shard, shard 1
    first, each shard in file order: the shards the completion record names, or
    without one those found by name (see ``shard_paths`` for the errors raised
    when they are missing). ValueError names the file and byte offset of a
    damaged record length.
    """
    paths = _checked(split_paths(out_path, split))
    return tf.data.TFRecordDataset(paths).map(
        parse_image_record, num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)


def _checked(paths):
    """The paths, once each file's framing has been walked natively."""
    from tavro.data_feeder import engine

    for path in paths:
        engine.scan_records(path)
    return paths


def read_class_names(out_path):
    """Return the class name of each label (a list, label k at position k).

    Taken from the completion record, else from ``labels.txt``; FileNotFoundError
    when the output holds neither (create_tfrecords writes neither).
    """
    out_path = os.fspath(out_path)
    record = read_completion(out_path)
    if record is not None:
        names = label_names(record)
        return [names.get(label) for label in range(max(names, default=-1) + 1)]
    try:
        with open(os.path.join(out_path, LABELS_FILE), encoding="utf-8") as handle:
            return [line.rstrip("\n") or None for line in handle]
    except FileNotFoundError:
        raise FileNotFoundError(f"{out_path} holds no completion record and no {LABELS_FILE}; "
                                "pass the class names of the meta file") from None


def read_statistics(out_path):
    """Return ``{class_name: [(height, width), ...]}`` of the training images.

    Reads ``out_path/statistics/<class_name>.tfrecord``; classes sorted by name,
    sizes in file order. An output without a statistics directory (a conversion
    with no training rows) gives an empty dict.
    """
    out_path = os.fspath(out_path)
    if not os.path.isdir(out_path):
        raise FileNotFoundError(f"no such directory: {out_path}")
    statistics_dir = os.path.join(out_path, "statistics")
    if not os.path.isdir(statistics_dir):
        return {}
    statistics = {}
    for name in sorted(os.listdir(statistics_dir)):
        if not name.endswith(_STATISTICS_SUFFIX):
            continue
        sizes = []
        path, = _checked([os.path.join(statistics_dir, name)])
        for serialized in tf.data.TFRecordDataset(path):
            feature = tf.train.Example.FromString(serialized.numpy()).features.feature
            sizes.append((int(feature["image/height"].float_list.value[0]),
                          int(feature["image/width"].float_list.value[0])))
        statistics[name[:-len(_STATISTICS_SUFFIX)]] = sizes
    return statistics
