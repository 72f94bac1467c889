"""An object store under a run: the output's lock, the watch that fails a run
whose store stopped answering, and the check of an output written there."""

import contextlib
import logging
import os
import signal
import sys
import threading

from tavro.data_feeder import layout, objectstore
from tavro.data_feeder.beam import core, files

_LOGGER = logging.getLogger("tavro.data_feeder.beam")
_WATCH = None  # the run's objectstore.Watch, for the launcher's threads to look at


class _StoreLost(BaseException):
    """Raised in the launcher when a store stopped answering: no Exception, so
    that no store client's retry loop takes it for one of its own."""


def check_store():
    """Raise in the launcher once a store of the run stopped answering."""
    watch = _WATCH
    if watch is not None and watch.lost:
        raise _StoreLost(watch.lost)


def _store_paths(paths):
    return [os.fspath(path) for path in paths
            if not hasattr(path, "read") and objectstore.scheme(os.fspath(path)) in ("s3", "gs")]


def _bucket_root(path):
    return f"{objectstore.scheme(path)}://{objectstore.split_path(path)[0]}"


@contextlib.contextmanager
def store_watch(out, inputs, options, timeout):
    """Hold the lock of an output on an object store, and fail the run once a
    store it uses has not answered for ``timeout`` seconds (None: the
    default): from the launcher's main thread, whatever it waits on, and its
    workers stopped."""
    global _WATCH
    on_store = _store_paths([out])
    buckets = {_bucket_root(path) for path in _store_paths(inputs)}
    if not on_store and not buckets:
        yield
        return
    timeout = timeout or objectstore.DEFAULT_STORE_TIMEOUT
    if timeout <= 0:
        raise ValueError(f"--store_timeout must be positive, got {timeout:g}")
    stores = {objectstore.scheme(path): objectstore.client(path, options, timeout)
              for path in _store_paths([out, *inputs])}
    lock = objectstore.Lock(stores[objectstore.scheme(out)], out, 2 * timeout) \
        if on_store else None
    if lock is not None:
        lock.take()
    main = threading.current_thread() is threading.main_thread()

    def lost(message):
        if main:  # wakes the main thread from any wait, where a signal handler runs
            signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)

    def alarm(signum, frame):
        check_store()

    watch = objectstore.Watch(stores, timeout, lock, buckets, on_lost=lost)
    watch.options = options
    previous = signal.signal(signal.SIGALRM, alarm) if main else None
    _WATCH = watch.start()
    try:
        yield
        check_store()
    except _StoreLost as error:
        raise objectstore.StoreLostError(str(error)) from None
    finally:
        watch.stop()
        _WATCH = None
        if main:
            signal.signal(signal.SIGALRM, previous)
        if lock is not None and not watch.lost and not (
                watch.failing and isinstance(sys.exc_info()[1], KeyboardInterrupt)):
            released, error = objectstore.bounded(lock.release, _cleanup_seconds(watch))
            if not released:
                _LOGGER.warning("could not remove the lock %s (it expires %g s after the "
                                "run): %s", lock.path, lock.expiry, error or "no answer")


def _cleanup_seconds(watch):
    # a store that stopped answering, or a user who pressed Ctrl-C, gets a
    # moment: not the run's whole time-out
    interrupted = isinstance(sys.exc_info()[1], KeyboardInterrupt)
    return 2.0 if interrupted or (watch is not None and watch.failing) else 15.0


def watch_dataset_store(meta_info):
    """The workers read the images from the dataset's store: watch it too."""
    watch = _WATCH
    dataset_path = meta_info.get("dataset_path")
    if watch is not None and isinstance(dataset_path, str) and _store_paths([dataset_path]):
        kind = objectstore.scheme(dataset_path)
        if kind not in watch.stores:
            watch.stores[kind] = objectstore.client(dataset_path, watch.options, watch.timeout)
        watch.buckets.add(_bucket_root(dataset_path))


def remove_work_dir(work_dir):
    """Remove the work directory, on a store that stopped answering no longer
    than the clean-up's moment."""
    if files.is_local(work_dir) or _WATCH is None:
        files.remove_work_dir(work_dir)
        return
    if _WATCH.lost:
        _LOGGER.warning("left the work directory %s on a store that stopped answering (the "
                        "next run into the output removes it)", work_dir)
        return
    done, _ = objectstore.bounded(files.remove_work_dir, _cleanup_seconds(_WATCH), work_dir)
    if not done:
        _WATCH.failing = True  # the lock is not waited for either
        _LOGGER.warning("could not remove the work directory %s in time (the next run into "
                        "the output removes it)", work_dir)


# --- an output written there -------------------------------------------------------------

def read_store_completion(out):
    """The completion record of an output on any file system, or None without one."""
    path = files.output_path(out, layout.COMPLETION_RECORD)
    if not files.StoreFiles().exists(path):
        return None
    with files.open_raw(path) as handle:
        return layout.parse_completion(handle.read(), path)


def _store_crc32c(path):
    """The CRC-32C of an object: the store's own where it keeps one, else read back."""
    options = files.file_options()
    store = objectstore.client(path, options) if options is not None else None
    if store is not None:
        return store.crc32c(path)
    crc = 0
    with files.open_raw(path) as handle:
        for chunk in iter(lambda: handle.read(files.COPY_CHUNK), b""):
            crc = core.crc32c(chunk, crc)
    return f"{crc:08x}"


def check_store_output(out, record):
    """Check that every file the completion record names is on the store at its
    size and CRC-32C (read back where the store keeps no checksum of the whole
    object); returns {split: records}. Raises ValueError otherwise."""
    sizes = files.StoreFiles().outputs(out)
    written = {split: 0 for split in layout.SPLITS}
    for entry in record["files"]:
        path = files.output_path(out, entry["name"])
        size = sizes.get(entry["name"])
        if size is None:
            raise ValueError(f"{path} is missing")
        if size != entry["bytes"]:
            raise ValueError(f"{path} holds {size} bytes, not the {entry['bytes']} the "
                             "completion record names")
        # the same size may hold other bytes (another run's)
        crc = _store_crc32c(path)
        if crc != entry["crc32c"]:
            raise ValueError(f"{path} has CRC-32C {crc}, not the {entry['crc32c']} the "
                             "completion record names")
        if entry["split"] in written:
            written[entry["split"]] += entry["records"]
    return written
