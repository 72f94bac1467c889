"""Train a small classifier on a converted dataset's TFRecord shards.

    python tools/train_example.py OUT_DIR [--epochs N] [--image-size N] [--native-reader]

OUT_DIR is the output directory of ``create_tfrecords`` (the train-/test-
shard files lie directly in it). The network is a small convolutional
backbone built from scratch (no downloaded weights), the package's dense head
and a softmax output layer. It trains on the training shards and prints, per
epoch, the accuracy on the training batches and on the test shards. With
--native-reader the batches come from the native ``SplitReader`` (as a
PyTorch or JAX loop would take them) instead of ``image_dataset``.
"""

import argparse
import sys
import time

DEFAULT_EPOCHS = 10
DEFAULT_IMAGE_SIZE = 32
DEFAULT_BATCH_SIZE = 32
HIDDEN_UNITS = [64, 32]
DROPOUT_RATES = [0.3, 0.2]
HIDDEN_ACTIVATION = "relu"
BATCH_NORM_MOMENTUM = 0.8
LEARNING_RATE = 1e-3


def build_backbone(image_size):
    """Four small convolution stages on an RGB image of side ``image_size``."""
    from tensorflow import keras

    inputs = keras.Input((image_size, image_size, 3))
    x = keras.layers.Rescaling(1 / 255)(inputs)
    # Three halvings leave a 4x4 map at 32 px, so that the head's global
    # pooling keeps where a stroke is (a 6 and a 9 differ by that alone).
    for filters in (16, 32, 64):
        x = keras.layers.Conv2D(filters, 3, padding="same", use_bias=False)(x)
        x = keras.layers.BatchNormalization()(x)
        x = keras.layers.ReLU()(x)
        x = keras.layers.MaxPooling2D()(x)
    x = keras.layers.Conv2D(128, 3, padding="same", activation="relu")(x)
    return keras.Model(inputs, x, name="backbone")


def build_model(num_classes, image_size):
    """Backbone, the package's dense head, and a softmax layer over the classes."""
    from tensorflow import keras

    from tavro.models.classification.headbuilder import densely_connected_head

    backbone = build_backbone(image_size)
    hidden = densely_connected_head(backbone, HIDDEN_UNITS, DROPOUT_RATES, HIDDEN_ACTIVATION)
    outputs = keras.layers.Dense(num_classes, activation="softmax")(hidden)
    model = keras.Model(backbone.input, outputs, name="example_classifier")
    # Keras's default batch-normalisation momentum is made for long runs; in a
    # run of a few hundred steps the moving statistics (used at test time)
    # would stay near their initial values, so let them follow faster.
    for layer in model.layers:
        if isinstance(layer, keras.layers.BatchNormalization):
            layer.momentum = BATCH_NORM_MOMENTUM
    return model


def _labels(out_dir, split):
    """The split's labels, read without decoding an image."""
    import numpy as np
    import tensorflow as tf

    from tavro.data_feeder.reader import shard_paths

    feature = {"image_label": tf.io.FixedLenFeature([], tf.int64)}
    labels = tf.data.TFRecordDataset(shard_paths(out_dir, split)).map(
        lambda record: tf.io.parse_single_example(record, feature)["image_label"])
    return np.concatenate([batch.numpy() for batch in labels.batch(4096)] or [[]]).astype(int)


def _native_batches(out_dir, image_size, batch_size, seed):
    """Training batches from SplitReader, epoch after epoch, and the test split
    as arrays: what Keras takes from a loop that reads without tf.data."""
    import itertools

    import numpy as np

    from tavro.data_feeder.reader import SplitReader

    train_split, test_split = SplitReader(out_dir, "train"), SplitReader(out_dir, "test")

    def train_batches():
        for epoch in itertools.count():
            yield from train_split.batches(batch_size, image_size=image_size, seed=seed,
                                           epoch=epoch)

    test = list(test_split.batches(256, image_size=image_size, shuffle=False))
    test_images = np.concatenate([images for images, _ in test]) if test else None
    test_labels = np.concatenate([labels for _, labels in test]) if test else None
    return train_batches(), (test_images, test_labels)


def train(out_dir, epochs=DEFAULT_EPOCHS, image_size=DEFAULT_IMAGE_SIZE,
          batch_size=DEFAULT_BATCH_SIZE, seed=0, verbose=True, native_reader=False):
    """Train on the training shards in ``out_dir`` and evaluate on its test shards.

    Returns a dict with the per-epoch lists "train_accuracy" (on the training
    batches, as seen while training) and "test_accuracy", and "num_classes",
    "num_train", "num_test" and "seconds" (wall time of the whole call).
    """
    started = time.perf_counter()
    from tensorflow import keras

    from tavro.data_feeder.reader import image_dataset

    keras.utils.set_random_seed(seed)
    train_labels, test_labels = _labels(out_dir, "train"), _labels(out_dir, "test")
    if len(train_labels) == 0:
        raise ValueError(f"no training images in {out_dir}")
    num_classes = int(max(train_labels.max(), test_labels.max(initial=0))) + 1

    # The example's images vary in size; the network takes one size.
    steps_per_epoch = -(-len(train_labels) // batch_size)
    if native_reader:
        train_batches, test_batches = _native_batches(out_dir, image_size, batch_size, seed)
    else:
        train_batches = image_dataset(out_dir, "train", image_size=image_size,
                                      batch_size=batch_size, shuffle=True, seed=seed)
        test_batches = image_dataset(out_dir, "test", image_size=image_size, batch_size=64,
                                     shuffle=False)

    model = build_model(num_classes, image_size)
    # a learning rate that decays to nothing steadies the last epochs
    steps = epochs * steps_per_epoch
    schedule = keras.optimizers.schedules.CosineDecay(LEARNING_RATE, steps)
    model.compile(optimizer=keras.optimizers.Adam(schedule),
                  loss="sparse_categorical_crossentropy", metrics=["accuracy"])
    if verbose:
        print(f"training on {len(train_labels)} images, testing on {len(test_labels)}, "
              f"{num_classes} classes, {image_size}x{image_size} px, "
              f"{model.count_params()} parameters")

    history = {"train_accuracy": [], "test_accuracy": []}

    class Report(keras.callbacks.Callback):
        def on_epoch_end(self, epoch, logs=None):
            history["train_accuracy"].append(float(logs["accuracy"]))
            history["test_accuracy"].append(float(logs.get("val_accuracy", float("nan"))))
            if verbose:
                print(f"epoch {epoch + 1:>2}/{epochs}  train accuracy {logs['accuracy']:.3f}  "
                      f"test accuracy {history['test_accuracy'][-1]:.3f}", flush=True)

    model.fit(train_batches, epochs=epochs,
              steps_per_epoch=steps_per_epoch if native_reader else None,
              validation_data=test_batches if len(test_labels) else None,
              shuffle=False, callbacks=[Report()], verbose=0)  # already shuffled above

    history.update(num_classes=num_classes, num_train=len(train_labels), num_test=len(test_labels),
                   seconds=time.perf_counter() - started)
    if verbose:
        print(f"test accuracy {history['test_accuracy'][-1]:.3f} "
              f"(chance {1 / num_classes:.3f}) after {history['seconds']:.1f} s")
    return history


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", metavar="OUT_DIR", help="output directory of create_tfrecords")
    parser.add_argument("--epochs", type=int, default=DEFAULT_EPOCHS,
                        help=f"training epochs (default {DEFAULT_EPOCHS})")
    parser.add_argument("--image-size", type=int, default=DEFAULT_IMAGE_SIZE, metavar="N",
                        help=f"side of the square the images are resized to (default {DEFAULT_IMAGE_SIZE})")
    parser.add_argument("--batch-size", type=int, default=DEFAULT_BATCH_SIZE, metavar="N",
                        help=f"training batch size (default {DEFAULT_BATCH_SIZE})")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--native-reader", action="store_true",
                        help="read the shards with the native SplitReader, not tf.data")
    args = parser.parse_args(argv)
    if args.epochs < 1 or args.image_size < 8 or args.batch_size < 1:
        parser.error("epochs and batch size must be positive, image size at least 8")
    train(args.out_dir, epochs=args.epochs, image_size=args.image_size,
          batch_size=args.batch_size, seed=args.seed, native_reader=args.native_reader)
    return 0


if __name__ == "__main__":
    sys.exit(main())
