"""The pipeline's steps: a block of staged rows into one part file, and each
output joined from its ranges of the part files."""

import concurrent.futures
import errno
import hashlib
import json
import logging
import os
import time
import uuid

import apache_beam as beam
from apache_beam.io.filesystems import FileSystems
from apache_beam.metrics import Metrics

from tavro.data_feeder import layout
from tavro.data_feeder.beam import core, files, local

METRICS_NAMESPACE = "tavro.data_feeder"
_LOGGER = logging.getLogger("tavro.data_feeder.beam")

# A read that failed with one of these may work when tried again (a network
# file system, a busy disk); a missing or forbidden file will not.
_TRANSIENT_READ = frozenset({"OSError", "TimeoutError", "BlockingIOError", "InterruptedError",
                             "ConnectionError", "ConnectionResetError"})
READ_ATTEMPTS = 3
READ_BACKOFF = 0.2  # seconds before the first retry, doubled for each next

# Reads that tell the object is not to be had, and the errno of each; any
# other failure may pass when tried again.
_FINAL_READ_ERRORS = ((FileNotFoundError, errno.ENOENT), (PermissionError, errno.EACCES),
                      (IsADirectoryError, errno.EISDIR))
_FINAL_STATUS = {403: errno.EACCES, 404: errno.ENOENT}
_READING_THREADS = 8


def stage_rows(meta_json, dataset_csv, rows_path, block_size, shuffle_seed=None):
    """Stream the selected rows from the CSV into ``rows_path``, a block at a time.

    Returns (meta_info, [(block, start, end), ...], unselected labels); the rows
    are never held here (``engine.stage_rows``), shuffled ones neither (a local
    scratch file and eight bytes a row).
    """
    staged = files.LazyFile(rows_path)
    try:
        with files.source(meta_json, text=True) as meta_file, \
                files.source(dataset_csv) as csv_file:
            return core.stage_rows(meta_file, csv_file, staged.write, block_size,
                                   shuffle_seed=shuffle_seed)
    finally:
        staged.close()


def _read_block(rows_path, start, end):
    with files.open_raw(rows_path) as staged:
        staged.seek(start)
        data = staged.read(end - start)
    if len(data) != end - start:
        raise IOError(f"staged rows in {rows_path} end before byte {end}")
    # a shuffled row carries its place among its split's rows
    return core.staged_rows(data)


def _read_errno(error):
    """(errno, final) of a failed object read."""
    for kind, number in _FINAL_READ_ERRORS:
        if isinstance(error, kind):
            return number, True
    status = getattr(error, "code", None)  # Beam's S3 client gives the HTTP status
    if status in _FINAL_STATUS:
        return _FINAL_STATUS[status], True
    number = getattr(error, "errno", None)
    return (number if isinstance(number, int) and number > 0 else errno.EIO), False


def _leaves_root(*names):
    """Whether names joined under a root lead out of it by their letters (the
    engine's rule): an absolute name, or a ".." component."""
    return any(name.startswith("/") or ".." in name.split("/") for name in names)


class StoreImages:
    """Reads a block's images from an object store, several at once, each
    failed read tried again (with back-off) unless it cannot pass."""

    def __init__(self, file_options):
        self._file_options = file_options
        self._pool = None

    def _open(self, path):
        return files.open_raw(path, self._file_options)

    def read(self, path):
        """The object's bytes, or the errno of a read that failed."""
        for attempt in range(READ_ATTEMPTS):
            try:
                with self._open(path) as handle:
                    return handle.read()
            except Exception as error:  # an object store's client raises its own kinds
                number, final = _read_errno(error)
                if final or attempt + 1 == READ_ATTEMPTS:
                    return number
                _LOGGER.info("retrying the read of %s after: %s", path, error)
                time.sleep(READ_BACKOFF * 2 ** attempt)

    def read_rows(self, dataset_path, rows, follow_outside_links=False):
        """{image path: bytes or errno} of the rows, by the path the engine joins;
        a row whose names lead out of ``dataset_path`` is the engine's to drop, unread."""
        paths = sorted({os.path.join(dataset_path, annotation, image)
                        for _, annotation, image, *_ in rows
                        if isinstance(annotation, str) and isinstance(image, str)
                        and (follow_outside_links or not _leaves_root(annotation, image))})
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(_READING_THREADS)
        return dict(zip(paths, self._pool.map(self.read, paths)))

    def close(self):
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None


def _on_object_store(meta_info):
    dataset_path = meta_info.get("dataset_path")
    return isinstance(dataset_path, str) and not files.is_local(dataset_path)


class ConvertBlock(beam.DoFn):
    """One block of rows into one part file, its outputs' records one after another.

    Emits (output name, (block, part path or None, offset, records, bytes)) for
    each output the block touches and, for the dropped rows, ("", (block,
    ...)). One file a block, not one an output, keeps
    the files to create and delete to the number of blocks. A block's dropped
    rows go to a part of their own, (row, image, reason, cause, detail) as one
    JSON list a line, emitted as ("", (block, part path, count)). Each attempt at a
    block writes its part under a name of its own, so a retried, speculative
    or zombie attempt never touches the part that another attempt emitted; the
    runner passes on the elements of one attempt only. Images on an object
    store are read here, through Beam's file systems (``file_options`` gives
    their clients), and converted from memory. On the local runner
    ``launcher`` names the launcher's lock (``local.LauncherLock.watched_as()``),
    with which this worker process ends.
    """

    def __init__(self, meta_info, rows_path, work_dir, num_shards, image_options,
                 file_options=None, launcher=None):
        self._meta_info = meta_info
        self._rows_path = rows_path
        self._work_dir = work_dir
        self._num_shards = num_shards
        self._image_options = image_options
        self._file_options = file_options
        self._launcher = launcher
        self._rows = Metrics.counter(METRICS_NAMESPACE, "rows")
        self._dropped = Metrics.counter(METRICS_NAMESPACE, "dropped_rows")
        self._retried = Metrics.counter(METRICS_NAMESPACE, "retried_reads")

    def setup(self):
        self._core = core
        files.set_file_options(self._file_options)
        local.end_with_launcher(self._launcher)
        self._store = StoreImages(self._file_options) if _on_object_store(self._meta_info) \
            else None

    def teardown(self):
        if getattr(self, "_store", None) is not None:
            self._store.close()

    def _convert(self, rows):
        """convert_block, again while rows fail with a read error that may pass;
        for an object store's images, convert_block_bytes on what was read."""
        if self._store is not None:
            # each read is tried again by itself
            images = self._store.read_rows(self._meta_info["dataset_path"], rows,
                                           self._image_options.get("follow_outside_links"))
            return self._core.convert_block_bytes(self._meta_info, rows, images,
                                                  num_shards=self._num_shards,
                                                  **self._image_options)
        for attempt in range(READ_ATTEMPTS):
            outputs, dropped = self._core.convert_block(self._meta_info, rows,
                                                        num_shards=self._num_shards,
                                                        **self._image_options)
            transient = [outcome for outcome in dropped
                         if outcome[2] == "read" and outcome[3] in _TRANSIENT_READ]
            if not transient or attempt + 1 == READ_ATTEMPTS:
                return outputs, dropped
            # the whole block again: its outputs keep the rows' order
            self._retried.inc(len(transient))
            _LOGGER.info("retrying a block after %d read error(s), first: %s",
                         len(transient), layout.dropped_row_line(transient[0]))
            time.sleep(READ_BACKOFF * 2 ** attempt)

    def process(self, block_range):
        block, start, end = block_range
        rows = _read_block(self._rows_path, start, end)
        outputs, dropped = self._convert(rows)
        self._rows.inc(len(rows))
        # the launcher reports the rows of the attempt that is kept, once each
        for outcome in dropped:
            _LOGGER.info("%s", layout.dropped_row_line(outcome))
        self._dropped.inc(len(dropped))
        names = sorted(outputs)
        part = None
        if any(outputs.values()):
            part = FileSystems.join(self._work_dir,
                                    f"part-{block:08d}-{uuid.uuid4().hex[:16]}")
            files.write_whole(part, *(outputs[name] for name in names))
        offset = 0
        for name in names:
            data = outputs[name]
            yield name, (block, part if data else None, offset,
                         self._core.scan_records(name, data=data), len(data))
            offset += len(data)
        if dropped:
            rows = FileSystems.join(self._work_dir,
                                    f"dropped-{block:08d}-{uuid.uuid4().hex[:16]}.jsonl")
            files.write_whole(rows, "".join(json.dumps(list(outcome)) + "\n"
                                            for outcome in dropped).encode())
            yield "", (block, rows, len(dropped))


class JoinParts(beam.DoFn):
    """Writes one output file: its ranges of the part files in block order, or an empty file.

    Its completion-record entry (records, bytes, CRC-32C) goes to the work
    directory, for the launcher to commit. The parts of the dropped rows (key
    "") are listed there too, in block order.
    """

    def __init__(self, out_path, work_dir, file_options=None, launcher=None):
        self._out_path = out_path
        self._work_dir = work_dir
        self._file_options = file_options
        self._launcher = launcher

    def setup(self):
        files.set_file_options(self._file_options)
        local.end_with_launcher(self._launcher)

    def process(self, element):
        name, parts = element
        # one part per block, should a runner ever pass on two attempts' elements
        by_block = {part[0]: part for part in parts if part[1] is not None}
        if name == "":
            dropped = [by_block[block][1] for block in sorted(by_block)]
            files.write_whole(FileSystems.join(self._work_dir, "dropped.json"),
                              json.dumps(dropped).encode())
            return
        parts = [by_block[block] for block in sorted(by_block)]
        output = files.output_path(self._out_path, name)
        size, crc = 0, 0
        if not parts and files.writes_whole(output):
            files.create_empty(output)
        else:
            size, crc = self._join(output, parts)
        entry = {"name": name, "records": sum(records for _, _, _, records, _ in parts),
                 "bytes": size, "crc32c": f"{crc:08x}"}
        digest = hashlib.sha256(name.encode()).hexdigest()[:32]
        files.write_whole(FileSystems.join(self._work_dir, f"entry-{digest}.json"),
                          json.dumps(entry).encode())
        yield name

    def _join(self, output, parts):
        """Writes the parts' ranges to ``output``; returns (bytes, CRC-32C)."""
        size, crc = 0, 0
        with files.written_whole(output) as handle:
            for _, part, offset, _, expected in parts:
                written = 0
                with files.open_raw(part) as piece:
                    piece.seek(offset)
                    while written < expected:
                        chunk = piece.read(min(files.COPY_CHUNK, expected - written))
                        if not chunk:
                            raise IOError(f"part file {part} ends before byte "
                                          f"{offset + expected}, which its block wrote")
                        handle.write(chunk)
                        written += len(chunk)
                        crc = core.crc32c(chunk, crc)
                size += written
        return size, crc


def work_results(work_dir):
    """The file entries and the parts of the dropped rows (in block order) the
    pipeline left."""
    found = FileSystems.match([FileSystems.join(work_dir, "*.json")])[0].metadata_list
    entries, dropped = [], []
    for metadata in sorted(found, key=lambda metadata: metadata.path):
        with files.open_raw(metadata.path) as handle:
            content = json.loads(handle.read())
        base = os.path.basename(metadata.path)
        if base.startswith("entry-"):
            entries.append(content)
        elif base == "dropped.json":
            dropped = content
    return entries, dropped
