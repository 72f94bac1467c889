"""Read back what ``create_tfrecords`` wrote.

A conversion leaves, directly in its output directory, the shard files
``train-0000k-of-0000N.tfrecord`` and ``test-0000k-of-0000N.tfrecord`` of
image records, and under ``statistics/`` one file of (height, width) records
per class of the training set.

- ``shard_paths(out_path, split="train")``: the shard files of a split, shard 1 first.
- ``read_split(out_path, split="train")``: a ``tf.data.Dataset`` of ``(image, label)``.
- ``image_dataset(out_path, split="train", *, image_size, batch_size=32, shuffle=True, ...)``:
  the split ready to train on: images resized to one size, shuffled, batched,
  prefetched, with its length known.
- ``record_counts(out_path, split="train")``: the number of records in each shard.
- ``parse_image_record(serialized)``: one serialized image record to ``(image, label)``.
- ``read_statistics(out_path)``: ``{class_name: [(height, width), ...]}``.
- ``read_class_names(out_path)``: the class name of each label.

An output with a completion record (``conversion.json``) is read through it:
the files it names, its label map. An output whose commit did not finish (a
run's staging folder left with no record, or a commit cut short), or whose
files differ from what its record names, is refused with
``layout.IncompleteOutputError`` naming the cause; a staging folder left
beside an intact output is logged as a warning. Every file's framing is walked
before TensorFlow reads it, so a damaged length field is reported with the file
and byte offset instead of reaching TensorFlow's reader.
"""

import os

import tensorflow as tf

# the file layout needs no TensorFlow: the command line reads it without
from tavro.data_feeder.layout import (
    LABELS_FILE, SPLITS, STATISTICS_DIR, _check_split, _local, committed_record, count_records,
    label_names, shard_paths, split_paths, statistics_classes, statistics_path,
)  # fmt: skip

__all__ = ["SPLITS", "shard_paths", "parse_image_record", "read_split", "image_dataset",
           "record_counts", "read_statistics", "read_class_names"]

_IMAGE_FEATURES = {
    "image_raw": tf.io.FixedLenFeature([], tf.string),
    "image/height": tf.io.FixedLenFeature([], tf.int64),
    "image/width": tf.io.FixedLenFeature([], tf.int64),
    "image/depth": tf.io.FixedLenFeature([], tf.int64),
    "image_label": tf.io.FixedLenFeature([], tf.int64),
}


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
    record = committed_record(out_path)
    if record is not None:
        names = label_names(record)
        return [names.get(label) for label in range(max(names, default=-1) + 1)]
    try:
        with open(os.path.join(out_path, LABELS_FILE), encoding="utf-8") as handle:
            return [line.rstrip("\n") or None for line in handle]
    except FileNotFoundError:
        raise FileNotFoundError(f"{out_path} holds no completion record and no {LABELS_FILE}; "
                                "pass the class names of the meta file") from None


def record_counts(out_path, split="train"):
    """Return the number of records in each shard of ``split``, shard 1 first.

    Taken from the completion record when there is one, else from the records'
    length headers, without reading the records.
    """
    record = committed_record(out_path)
    if record is not None:
        return [entry["records"] for entry in record["files"] if entry.get("split") == split]
    return [count_records(path) for path in shard_paths(out_path, split)]


_INTERPOLATIONS = ("bilinear", "nearest", "bicubic", "area", "lanczos3", "lanczos5",
                   "gaussian", "mitchellcubic")
# records held for shuffling: serialized, so about a JPEG's size each
DEFAULT_SHUFFLE_BUFFER = 10_000
# shards read at once when shuffling
_OPEN_SHARDS = 64


def image_dataset(out_path, split="train", *, image_size, batch_size=32, shuffle=True,
                  seed=None, shuffle_buffer=DEFAULT_SHUFFLE_BUFFER, interpolation="bilinear",
                  crop_to_aspect_ratio=False, drop_remainder=False, prefetch=True):
    """Return the ``(images, labels)`` batches of one split, ready for ``Model.fit``.

    What ``tf.keras.utils.image_dataset_from_directory`` gives for a folder tree,
    from a conversion's output:

    - ``image_size``: ``(height, width)`` (or one int for a square) every image
      is resized to, with ``interpolation`` (a ``tf.image.resize`` method). With
      ``crop_to_aspect_ratio`` the largest centred box of the target's aspect
      ratio is cut out first, so that nothing is stretched. Images come out as
      float32 in [0, 255], labels as int64.
    - ``batch_size``: images per batch; the last batch is smaller unless
      ``drop_remainder``. None gives single images, not batches.
    - ``shuffle``: the shards are read in a random order, interleaved record by
      record, and the records shuffled in a buffer of ``shuffle_buffer``
      records (each epoch anew). ``seed`` makes the order reproducible. Without
      ``shuffle`` the records come in ``read_split``'s order.
    - ``prefetch``: prepare batches while the model trains on earlier ones.

    The dataset's cardinality is set from the record counts, so ``len()`` and
    Keras's progress know the number of batches.
    """
    size = _image_size(image_size)
    if interpolation not in _INTERPOLATIONS:
        raise ValueError(f"interpolation must be one of {', '.join(_INTERPOLATIONS)}, "
                         f"got {interpolation!r}")
    if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                   or batch_size < 1):
        raise ValueError(f"batch_size must be a positive int or None, got {batch_size!r}")
    if shuffle and (not isinstance(shuffle_buffer, int) or shuffle_buffer < 1):
        raise ValueError(f"shuffle_buffer must be a positive int, got {shuffle_buffer!r}")
    paths = _checked(split_paths(out_path, split))
    total = sum(record_counts(out_path, split))

    if shuffle:
        # shards side by side, in a new order each epoch: a buffer smaller than
        # the split then still draws from all of them, not from the first shards only
        files = tf.data.Dataset.from_tensor_slices(paths).shuffle(
            len(paths), seed=seed, reshuffle_each_iteration=True)
        records = files.interleave(
            tf.data.TFRecordDataset, cycle_length=min(len(paths), _OPEN_SHARDS), block_length=1,
            num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)
        records = records.shuffle(min(shuffle_buffer, max(total, 1)), seed=seed,
                                  reshuffle_each_iteration=True)
    else:
        records = tf.data.TFRecordDataset(paths)
    records = records.apply(tf.data.experimental.assert_cardinality(total))

    def resize(serialized):
        image, label = parse_image_record(serialized)
        if crop_to_aspect_ratio:
            image = _crop_to_aspect_ratio(image, size)
        return tf.image.resize(image, size, method=interpolation), label

    dataset = records.map(resize, num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)
    if batch_size is not None:
        dataset = dataset.batch(batch_size, drop_remainder=drop_remainder)
    if prefetch:
        dataset = dataset.prefetch(tf.data.AUTOTUNE)
    return dataset


def _image_size(image_size):
    size = (image_size, image_size) if isinstance(image_size, int) else image_size
    size = tuple(size) if isinstance(size, (tuple, list)) else ()
    if len(size) != 2 or not all(isinstance(side, int) and not isinstance(side, bool) and side > 0
                                 for side in size):
        raise ValueError(f"image_size must be (height, width) of positive ints, got {image_size!r}")
    return size


def _crop_to_aspect_ratio(image, size):
    """The largest centred box of ``image`` with the aspect ratio of ``size``."""
    height, width = tf.shape(image)[0], tf.shape(image)[1]
    target_height, target_width = size
    crop_height = tf.minimum(height, tf.maximum(1, width * target_height // target_width))
    crop_width = tf.minimum(width, tf.maximum(1, height * target_width // target_height))
    top, left = (height - crop_height) // 2, (width - crop_width) // 2
    return image[top:top + crop_height, left:left + crop_width]


def read_statistics(out_path):
    """Return ``{class_name: [(height, width), ...]}`` of the training images.

    Reads ``out_path/statistics/<class_name>.tfrecord`` (those the completion
    record names, when there is one); classes sorted by name, sizes in file order. An output without a statistics directory (a conversion
    with no training rows) gives an empty dict.
    """
    out_path = os.fspath(out_path)
    if not os.path.isdir(out_path):
        raise FileNotFoundError(f"no such directory: {out_path}")
    record = committed_record(out_path)
    if record is None:
        files = {name: statistics_path(out_path, name) for name in statistics_classes(out_path)}
    else:
        prefix, suffix = f"{STATISTICS_DIR}/", ".tfrecord"
        files = {entry["name"][len(prefix):-len(suffix)]: _local(out_path, entry["name"])
                 for entry in record["files"] if entry.get("split") is None}
    statistics = {}
    for name in sorted(files):
        sizes = []
        path, = _checked([files[name]])
        for serialized in tf.data.TFRecordDataset(path):
            feature = tf.train.Example.FromString(serialized.numpy()).features.feature
            sizes.append((int(feature["image/height"].float_list.value[0]),
                          int(feature["image/width"].float_list.value[0])))
        statistics[name] = sizes
    return statistics
