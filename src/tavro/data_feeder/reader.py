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
- ``SplitReader(out_path, split="train")``: the split read natively, without
  TensorFlow: ``len()``, ``[i]`` as NumPy arrays, and ``.batches(...)`` made on
  native threads (for PyTorch, JAX or NumPy training loops).

An output with a completion record (``conversion.json``) is read through it:
the files it names, its label map. An output whose commit did not finish (a
run's staging folder left with no record, or a commit cut short), or whose
files differ from what its record names, is refused with
``layout.IncompleteOutputError`` naming the cause; a staging folder left
beside an intact output is logged as a warning. Every file's framing is walked
before TensorFlow reads it, so a damaged length field is reported with the file
and byte offset instead of reaching TensorFlow's reader.
"""

import operator
import os
import threading

# the file layout needs no TensorFlow: the command line reads it without
from tavro.data_feeder.layout import (
    IMAGE_FEATURES, LABELS_FILE, SPLITS, _local, committed_record, count_records, label_names,
    shard_paths, split_paths, statistics_class, statistics_classes, statistics_path,
)  # fmt: skip

__all__ = ["SPLITS", "shard_paths", "parse_image_record", "read_split", "image_dataset",
           "record_counts", "read_statistics", "read_class_names", "SplitReader"]


class _TensorFlow:
    """TensorFlow, imported on first use: SplitReader reads without it."""

    def __getattr__(self, name):
        import tensorflow

        return getattr(tensorflow, name)


tf = _TensorFlow()


def _image_features():
    types = {"bytes": tf.string, "int64": tf.int64}
    return {key: tf.io.FixedLenFeature([], types[kind]) for key, kind in IMAGE_FEATURES.items()}


def parse_image_record(serialized):
    """Decode one serialized image record into ``(image, label)``.

    ``image`` is a uint8 tensor of shape (height, width, 3) decoded from the
    stored JPEG bytes; ``label`` is the int64 class index. The decoded shape must
    match the stored height, width and depth, otherwise reading fails with
    InvalidArgumentError rather than handing out a wrongly shaped image.
    """
    record = tf.io.parse_single_example(serialized, _image_features())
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

    if batch_size is not None and size[0] * size[1] <= _BATCHED_DECODE_PIXELS \
            and _first_stored_pixels(paths) <= _BATCHED_DECODE_PIXELS:
        dataset = records.batch(batch_size, drop_remainder=drop_remainder).map(
            _batch_resizer(size, interpolation, crop_to_aspect_ratio, batch_size),
            num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)
    else:
        dataset = records.map(resize, num_parallel_calls=tf.data.AUTOTUNE, deterministic=True)
        if batch_size is not None:
            dataset = dataset.batch(batch_size, drop_remainder=drop_remainder)
    if prefetch:
        dataset = dataset.prefetch(tf.data.AUTOTUNE)
    return dataset


# Up to this many target pixels, and stored pixels in the split's first record,
# records are parsed and decoded a batch at a time: for small images tf.data's
# cost per element outweighs the work on it; large ones decode faster alone
_BATCHED_DECODE_PIXELS = 64 * 64


def _first_stored_pixels(paths):
    """Height times width stored in the first record of the split, 0 when it
    has none or the record does not say (reading it then reports the fault)."""
    for path in paths:
        with open(path, "rb") as shard:
            # a record's framing: its length (8 bytes), their CRC, the record
            header = shard.read(12)
            if len(header) < 12:
                continue
            record = shard.read(int.from_bytes(header[:8], "little"))
        try:
            feature = tf.train.Example.FromString(record).features.feature
            return (feature["image/height"].int64_list.value[0]
                    * feature["image/width"].int64_list.value[0])
        except Exception:
            return 0
    return 0


# Full batches of up to this many records of one size are decoded by ops laid
# side by side and resized together: a loop's bookkeeping per image costs more
# than decoding a small JPEG. Larger batches keep the loop, for the graph's size
_UNROLLED_BATCH = 256


def _batch_resizer(size, interpolation, crop_to_aspect_ratio, batch_size):
    """A batch of serialized records to ``image_dataset``'s batch, as mapping
    each record and batching the results gives it."""
    # nearest keeps the images' dtype, the other methods give float32
    dtype = tf.uint8 if interpolation == "nearest" else tf.float32
    message = "decoded image shape differs from the stored height, width, depth"

    def one(fields):
        raw, stored_shape = fields
        image = tf.io.decode_jpeg(raw, channels=3)
        shape_check = tf.debugging.assert_equal(
            tf.shape(image, out_type=tf.int64), stored_shape, message=message)
        with tf.control_dependencies([shape_check]):
            image = tf.ensure_shape(tf.identity(image), [None, None, 3])
        if crop_to_aspect_ratio:
            image = _crop_to_aspect_ratio(image, size)
        return tf.image.resize(image, size, method=interpolation)

    def one_size(raws, stored_shapes):
        # a full batch whose records all store one size: decoded side by side,
        # checked once, then cropped and resized as one 4-d tensor (each image
        # as it would be alone)
        images = [tf.io.decode_jpeg(raw, channels=3)
                  for raw in tf.unstack(tf.reshape(raws, [batch_size]), num=batch_size)]
        shape_check = tf.debugging.assert_equal(
            tf.stack([tf.shape(image, out_type=tf.int64) for image in images]), stored_shapes,
            message=message)
        with tf.control_dependencies([shape_check]):
            images = tf.stack(images)
        if crop_to_aspect_ratio:
            images = _crop_to_aspect_ratio(images, size)
        return tf.image.resize(images, size, method=interpolation)

    def resize_batch(serialized):
        record = tf.io.parse_example(serialized, _image_features())
        stored_shapes = tf.stack(
            [record["image/height"], record["image/width"], record["image/depth"]], axis=1)

        def each():
            return tf.map_fn(one, (record["image_raw"], stored_shapes),
                             fn_output_signature=tf.TensorSpec((*size, 3), dtype))

        if batch_size > _UNROLLED_BATCH:
            images = each()
        else:
            uniform = tf.logical_and(
                tf.equal(tf.shape(serialized)[0], batch_size),
                tf.reduce_all(tf.equal(stored_shapes, stored_shapes[:1])))
            images = tf.cond(uniform, lambda: one_size(record["image_raw"], stored_shapes), each)
        # as batching single images gives it: a static batch size with drop_remainder
        images = tf.ensure_shape(images, [serialized.shape[0], *size, 3])
        return images, record["image_label"]

    return resize_batch


def _image_size(image_size):
    size = (image_size, image_size) if isinstance(image_size, int) else image_size
    size = tuple(size) if isinstance(size, (tuple, list)) else ()
    if len(size) != 2 or not all(isinstance(side, int) and not isinstance(side, bool) and side > 0
                                 for side in size):
        raise ValueError(f"image_size must be (height, width) of positive ints, got {image_size!r}")
    return size


def _crop_to_aspect_ratio(image, size):
    """The largest centred box of ``image`` with the aspect ratio of ``size``."""
    # one image (height, width, 3) or a batch of images of one size
    height, width = tf.shape(image)[-3], tf.shape(image)[-2]
    target_height, target_width = size
    crop_height = tf.minimum(height, tf.maximum(1, width * target_height // target_width))
    crop_width = tf.minimum(width, tf.maximum(1, height * target_width // target_height))
    top, left = (height - crop_height) // 2, (width - crop_width) // 2
    return image[..., top:top + crop_height, left:left + crop_width, :]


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
        files = {statistics_class(entry["name"]): _local(out_path, entry["name"])
                 for entry in record["files"] if statistics_class(entry["name"]) is not None}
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


# ---------------------------------------------------------------- the native reader

# the resize methods made natively, as tf.image.resize makes them
_NATIVE_INTERPOLATIONS = {"bilinear": 0, "area": 1, "nearest": 2}
# batches made beyond the one the consumer waits for
DEFAULT_BATCHES_AHEAD = 3


class SplitReader:
    """One split of a conversion's output, read natively: no TensorFlow needed.

    A map-style dataset (``torch.utils.data.Dataset`` takes it as it is):
    ``len(reader)`` records, and ``reader[i]`` the ``(image, label)`` of record
    ``i``, ``image`` a uint8 NumPy array (height, width, 3) decoded as
    ``read_split`` decodes it, ``label`` an int. Records are numbered shard
    after shard, each shard in file order, as ``read_split`` gives them.

    Opening walks each shard's framing once for its records' offsets (the
    shards of ``split_paths``); every read checks the record's checksums, and a
    damaged record raises ValueError naming its file and record. A reader
    pickles as its output folder and split and opens again where it is
    unpickled (a ``DataLoader`` worker process, say).
    """

    def __init__(self, out_path, split="train"):
        from tavro.data_feeder import records

        self.out_path = os.fspath(out_path)
        self.split = split
        self._records = records
        self._split = records.open_split(split_paths(self.out_path, split))
        self._length = records.split_size(self._split)

    def __len__(self):
        return self._length

    def __getitem__(self, index):
        import numpy as np

        index = operator.index(index)
        if index < 0:
            index += self._length
        if not 0 <= index < self._length:
            raise IndexError(f"record {index} of a split of {self._length}")
        pixels, height, width, label = self._records.read_image(self._split, index)
        return np.frombuffer(pixels, np.uint8).reshape(height, width, 3), label

    def __getstate__(self):
        return {"out_path": self.out_path, "split": self.split}

    def __setstate__(self, state):
        self.__init__(state["out_path"], state["split"])

    def __repr__(self):
        return f"SplitReader({self.out_path!r}, {self.split!r}): {self._length} records"

    def order(self, *, shuffle=True, seed=0, epoch=0, rank=0, world_size=1):
        """The record numbers ``batches`` reads, in its order (an int64 array).

        With ``shuffle`` a permutation of the whole split drawn from ``seed``
        and ``epoch``, the same on every machine and Python; else file order.
        Rank ``rank`` of ``world_size`` takes every ``world_size``-th of them
        from its own place, so that each record goes to exactly one rank.
        """
        import numpy as np

        for name, value in (("seed", seed), ("epoch", epoch), ("rank", rank),
                            ("world_size", world_size)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ValueError(f"{name} must be an int of at least 0, got {value!r}")
        if world_size < 1 or rank >= world_size:
            raise ValueError(f"rank must be from 0 to world_size - 1, got rank {rank} "
                             f"of world_size {world_size}")
        if shuffle:
            order = np.frombuffer(self._records.permutation(self._length, seed, epoch), np.uint64)
        else:
            order = np.arange(self._length, dtype=np.uint64)
        return order[rank::world_size].astype(np.int64)

    def batches(self, batch_size, *, image_size=None, shuffle=True, seed=0, epoch=0,
                drop_remainder=False, rank=0, world_size=1, dtype="float32",
                interpolation="bilinear", crop_to_aspect_ratio=False, threads=None,
                ahead=DEFAULT_BATCHES_AHEAD):
        """An iterator of ``(images, labels)`` batches, made on native threads.

        ``images`` is a NumPy array (N, H, W, 3), float32 in [0, 255] (as
        ``image_dataset`` gives) or, with ``dtype="uint8"``, uint8 (resized
        values rounded); ``labels`` is int64 (N,). Both own their memory:
        ``torch.from_numpy`` and ``jax.numpy.asarray`` take them without a copy.
        A batch's memory is reused for a later batch once nothing refers to
        it any more (no array, view or tensor over it).

        - ``image_size``: ``(height, width)`` or one int for a square, resized
          as ``image_dataset`` resizes (``interpolation`` "bilinear", "area" or
          "nearest"; ``crop_to_aspect_ratio`` cuts the largest centred box of
          the target's aspect ratio first). None keeps the images as they are:
          those of one batch must then share a size (ValueError otherwise).
        - ``shuffle``, ``seed``, ``epoch``, ``rank``, ``world_size``: the
          records' order (see ``order``); the last batch is smaller unless
          ``drop_remainder``.
        - ``threads``: decoding threads (default: the machine's cores); the
          batches are the same for any number. ``ahead``: batches made beyond
          the one being waited for.
        """
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be a positive int, got {batch_size!r}")
        height, width = _image_size(image_size) if image_size is not None else (0, 0)
        if interpolation not in _NATIVE_INTERPOLATIONS:
            raise ValueError(f"interpolation must be one of {', '.join(_NATIVE_INTERPOLATIONS)}"
                             f", got {interpolation!r}")
        import numpy as np

        dtype = np.dtype(dtype)
        if dtype not in (np.float32, np.uint8):
            raise ValueError(f"dtype must be float32 or uint8, got {dtype}")
        for name, value in (("threads", threads), ("ahead", ahead)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)
                                      or value < (1 if name == "threads" else 0)):
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        order = self.order(shuffle=shuffle, seed=seed, epoch=epoch, rank=rank,
                           world_size=world_size)
        handle = self._records.start_batches(
            self._split, order.astype(np.uint64).tobytes(), batch_size, height, width,
            _NATIVE_INTERPOLATIONS[interpolation], bool(crop_to_aspect_ratio),
            dtype == np.uint8, bool(drop_remainder), threads, ahead)
        count = len(order) // batch_size if drop_remainder else -(-len(order) // batch_size)
        return _Batches(self._records, handle, count, dtype)


class _Batches:
    """The batches of ``SplitReader.batches``: an iterator with a length."""

    def __init__(self, records, handle, count, dtype):
        self._records, self._handle, self._count, self._dtype = records, handle, count, dtype
        self._lock = threading.Lock()

    def __iter__(self):
        return self

    def __len__(self):
        return self._count

    def __next__(self):
        import numpy as np

        with self._lock:
            batch = self._records.next_batch(self._handle)
        if batch is None:
            raise StopIteration
        images, offset, labels, count, height, width = batch
        return (np.frombuffer(images, self._dtype, count * height * width * 3, offset)
                .reshape(count, height, width, 3),
                np.frombuffer(labels, np.int64))
