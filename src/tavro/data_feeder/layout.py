"""Where a conversion puts its files, and how a run makes them appear; no TensorFlow needed.

A run of the engine or of the Beam pipeline writes every file under
``.incomplete/`` in the output folder, holding the lock file
``.conversion.lock`` (``flock``) for the whole run. Only when every file is
written does it commit: the earlier completion record goes first, then the
earlier run's shard and statistics files that the new run does not write, then
each new file is renamed into place, ``labels.txt`` is written and the
completion record ``conversion.json`` comes last. A reader trusts what the
completion record names; an output without one is incomplete (or written by
``create_tfrecords``, which writes its files under their final names).
"""

import concurrent.futures
import contextlib
import errno
import json
import os
import re
import shutil

__all__ = ["SPLITS", "COMPLETION_RECORD", "LABELS_FILE", "FORMAT_VERSION", "OutputBusyError",
           "Staging", "shard_name", "statistics_name", "shard_paths", "split_paths",
           "read_completion", "label_names", "staging_leftovers", "run_arguments",
           "check_not_busy", "is_busy", "locked", "forget_completion", "count_records",
           "drop_cause", "UNSELECTED_REASON", "statistics_path", "statistics_classes",
           "completion_record", "record_bytes", "labels_bytes", "parse_completion",
           "is_output_name", "DROPPED_ROWS_FILE", "DroppedRows", "reason_words",
           "dropped_row_line", "pass_summary_line", "unselected_line", "csv_line",
           "cause_summary", "dropped_row_text",
           "reserve_open_files"]

SPLITS = ("train", "test")
COMPLETION_RECORD = "conversion.json"
LABELS_FILE = "labels.txt"
FORMAT_VERSION = 1
STAGING_DIR = ".incomplete"
LOCK_FILE = ".conversion.lock"
STATISTICS_DIR = "statistics"
_STATISTICS_SUFFIX = ".tfrecord"
_SHARD = re.compile(r"(train|test)-(\d{5,})-of-(\d{5,})\.tfrecord")

# the features of the two record kinds, as the completion record names them
IMAGE_FEATURES = {"image_raw": "bytes", "image/height": "int64", "image/width": "int64",
                  "image/depth": "int64", "image_label": "int64"}
STATISTICS_FEATURES = {"image/height": "float", "image/width": "float"}
# descriptors a run needs beside its outputs: the interpreter's, the libraries', the lock
_SPARE_FILES = 128


# the dropped rows of a run, one JSON object a line
DROPPED_ROWS_FILE = "dropped_rows.jsonl"
# the reason code of a row whose train_only is neither True nor False
UNSELECTED_REASON = "unselected"
# the dropped rows of each reason and cause that the completion record shows
FIRST_PER_CAUSE = 5


def reason_words(reason):
    """What a reason code says, in the words a report shows."""
    from tavro.data_feeder import engine

    return engine.ROW_REASONS.get(reason, reason)


def drop_cause(reason, cause=None):
    """A reason code and cause in words, such as "cannot read image (FileNotFoundError)"."""
    words = reason_words(reason)
    return words if cause is None else f"{words} ({cause})"


def csv_line(row):
    """The line of the dataset CSV that holds data row ``row`` (from 0), the header
    being line 1; None for a row that is not counted from 0. (A field over several
    lines, or a blank line, puts later rows further down.)"""
    return row + 2 if isinstance(row, int) and not isinstance(row, bool) else None


def _escaped(text):
    """The text with every character that is not printable written as an escape,
    so that a name can neither split a report line nor forge another."""
    if text.isprintable():
        return text
    out = []
    for char in text:
        if char.isprintable():
            out.append(char)
        elif char in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[char])
        else:
            code = ord(char)
            out.append(f"\\x{code:02x}" if code < 0x100 else
                       f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
    return "".join(out)


def dropped_row_line(outcome):
    """The report line of a dropped row's outcome (row, image, reason, cause, detail):
    "shardsmith: dropped row 7 (<image>): <reason in words>: <cause>[: <detail>]"."""
    row, image, reason, cause, detail = outcome
    path = "?" if image is None else _escaped(str(image))
    line = f"shardsmith: dropped row {row} ({path}): {reason_words(reason)}: {cause}"
    detail = _escaped(str(detail))
    return f"{line}: {detail}" if detail else line


def cause_summary(cause):
    """One cause of a completion record's dropped rows in words:
    "<reason in words> (<cause>): N rows"."""
    rows = cause["rows"]
    return f"{drop_cause(cause['reason'], cause['cause'])}: {rows} row{'s' if rows != 1 else ''}"


def dropped_row_text(row):
    """One dropped row that a completion record shows, by its CSV line:
    "line 9 (row 7): <image>: <detail>"."""
    where = f"line {row['line']} (row {row['row']})" if row.get("line") else f"row {row['row']}"
    text = where if row.get("image") is None else f"{where}: {_escaped(str(row['image']))}"
    return f"{text}: {_escaped(str(row['detail']))}" if row.get("detail") else text


def pass_summary_line(training, dropped, total):
    """The report line that ends a pass that dropped rows."""
    return (f"shardsmith: {'training' if training else 'test'} pass dropped {dropped} "
            f"of {total} rows")


def unselected_line(rows):
    """The report line of the rows in neither pass: the first ten are listed."""
    count, shown = len(rows), ", ".join(map(str, rows[:10]))
    plural = "" if count == 1 else "s"
    return (f"shardsmith: {count} row{plural} in neither pass, "
            f"{reason_words(UNSELECTED_REASON)}: row{plural} {shown}"
            f"{', ...' if count > 10 else ''}")


def _json_text(value):
    """Text as JSON in UTF-8 can hold it: a name's undecodable bytes escaped."""
    if not isinstance(value, str):
        return value
    try:
        value.encode()
    except UnicodeEncodeError:
        return value.encode("utf-8", "backslashreplace").decode()
    return value


class DroppedRows:
    """The dropped rows of a run, as they come: each is written to ``path`` (when
    given) as one JSON object a line (row, CSV line, image, reason code, cause,
    detail), and counted by reason and cause with the first few of each kept for
    the completion record; the memory they take does not grow with their number.

    ``add`` takes a row's outcome (row, image, reason, cause, detail) as the
    engine gives it; ``add_unselected`` the rows in neither pass; ``close`` ends
    the file and returns its entry among the completion record's files.
    """

    def __init__(self, path=None):
        self.path = path
        self.rows = 0
        self._causes = {}  # (reason, cause) -> [rows, first rows]
        self._handle = None if path is None else open(path, "wb", buffering=1 << 20)
        self._entry = None

    def add(self, outcome):
        row, image, reason, cause, detail = outcome
        row = _plain(row)
        kept = self._causes.get((reason, cause))
        if kept is None:
            kept = self._causes[reason, cause] = [0, []]
        kept[0] += 1
        self.rows += 1
        line, image, detail = csv_line(row), _json_text(image), _json_text(detail)
        if len(kept[1]) < FIRST_PER_CAUSE:
            kept[1].append({"row": row, "line": line, "image": image, "detail": detail})
        if self._handle is not None:
            entry = {"row": row, "line": line, "image": image, "reason": reason, "cause": cause,
                     "detail": detail}
            self._handle.write(json.dumps(entry, ensure_ascii=False).encode() + b"\n")

    def add_unselected(self, rows):
        for row in rows:
            self.add((row, None, UNSELECTED_REASON, None, ""))

    def close(self):
        """Ends the file, synced; returns its entry among the files, or None without one."""
        if self._handle is None or self._entry is not None:
            return self._entry
        from tavro.data_feeder import engine

        self._handle.flush()
        os.fsync(self._handle.fileno())
        size = os.fstat(self._handle.fileno()).st_size
        self._handle.close()
        self._entry = {"name": DROPPED_ROWS_FILE, "records": self.rows, "bytes": size,
                       "crc32c": f"{engine.file_crc32c(self.path):08x}"}
        return self._entry

    def abandon(self):
        """Closes the file without an entry (the run failed)."""
        if self._handle is not None:
            self._handle.close()

    def summary(self):
        """What the completion record says of the dropped rows."""
        causes = sorted(self._causes.items(),
                        key=lambda item: (-item[1][0], item[0][0], item[0][1] or ""))
        return {"rows": self.rows, "file": None if self.path is None else DROPPED_ROWS_FILE,
                "by_cause": [{"reason": reason, "cause": cause, "rows": rows, "first": first}
                             for (reason, cause), (rows, first) in causes]}


def reserve_open_files(outputs):
    """Make room for a run that keeps ``outputs`` files open at once: the soft limit
    on open files is raised as far as the hard one allows. Raises OSError, naming
    the number needed, when even the hard limit leaves too little room."""
    try:
        import resource
    except ImportError:  # no such limit here
        return
    needed = outputs + _SPARE_FILES
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise OSError(errno.EMFILE, f"the run keeps {outputs} files open and needs a limit of "
                                    f"about {needed} open files, but the hard limit is {hard}: "
                                    f"raise it (ulimit -Hn {needed}) or write fewer shards")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


class OutputBusyError(RuntimeError):
    """Another conversion is writing into the output folder."""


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
    if record.get("format_version") != FORMAT_VERSION:
        raise ValueError(f"{path} has format version {record.get('format_version')!r}; "
                         f"this version reads {FORMAT_VERSION}")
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
    folder, _, file_name = name.partition("/")
    return (folder == STATISTICS_DIR and file_name.endswith(_STATISTICS_SUFFIX)
            and "/" not in file_name and "\0" not in file_name)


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


def split_paths(out_path, split="train"):
    """The shard files of a split: those the completion record names, when there
    is one, else those found by name (``shard_paths``)."""
    _check_split(split)
    out_path = os.fspath(out_path)
    record = read_completion(out_path)
    if record is None:
        return shard_paths(out_path, split)
    return [_local(out_path, entry["name"]) for entry in record["files"]
            if entry.get("split") == split]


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


def _plain(value):
    """A value as JSON holds it: numbers and text as they are, anything else as text."""
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    if hasattr(value, "item"):  # a NumPy scalar
        return value.item()
    return str(value)


def _split_of(name):
    match = _SHARD.fullmatch(name)
    return match.group(1) if match else None


def _fsync_path(path, directory=False):
    fd = os.open(path, (os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)) if directory else os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_atomically(path, temporary, data):
    with open(temporary, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def _take_lock(out_path):
    """The descriptor of the folder's lock file, locked; OutputBusyError when taken."""
    import fcntl

    lock_path = os.path.join(out_path, LOCK_FILE)
    fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise OutputBusyError(f"another conversion is writing into {out_path} "
                              f"(it holds {lock_path})") from None
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def locked(out_path):
    """Hold the folder's lock for a block (OutputBusyError when another run has it)."""
    fd = _take_lock(os.fspath(out_path))
    try:
        yield
    finally:
        os.close(fd)


def forget_completion(out_path):
    """Remove an earlier run's completion record, labels.txt and the files the
    record names, before files are written under their final names without a
    record (as create_tfrecords writes them)."""
    out_path = os.fspath(out_path)
    try:
        record = read_completion(out_path)
    except ValueError:
        record = None  # not a record to go by: its files stay
    named = [entry["name"] for entry in record["files"]] if record else []
    for name in (COMPLETION_RECORD, LABELS_FILE, *named):
        with contextlib.suppress(FileNotFoundError):
            os.remove(_local(out_path, name))


def check_not_busy(out_path):
    """Raise OutputBusyError when a run is writing into ``out_path`` now."""
    out_path = os.fspath(out_path)
    if is_busy(out_path):
        raise OutputBusyError(f"another conversion is writing into {out_path} "
                              f"(it holds {os.path.join(out_path, LOCK_FILE)})")


def is_busy(out_path):
    """Whether a run holds the lock of ``out_path`` now (no lock file: no)."""
    import fcntl

    try:
        fd = os.open(os.path.join(os.fspath(out_path), LOCK_FILE), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


class Staging:
    """One run's writing into an output folder, as a context manager.

    Entering takes the folder's lock (``OutputBusyError`` when another run holds
    it) and removes what a killed run left unfinished; ``path(name)`` is where
    the run writes the file that ``name`` will be; ``commit(...)`` puts the
    run's files in place and writes the completion record. Leaving without a
    commit removes every file the run wrote; leaving always lets go of the lock.
    """

    def __init__(self, out_path):
        self.out_path = os.fspath(out_path)
        self.staging = os.path.join(self.out_path, STAGING_DIR)
        self._lock = None
        self._committing = False
        self._committed = False

    def __enter__(self):
        self._lock = _take_lock(self.out_path)
        try:
            shutil.rmtree(self.staging, ignore_errors=True)
            os.makedirs(os.path.join(self.staging, STATISTICS_DIR))
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc_info):
        try:
            # a commit cut short leaves a mix: the folder stays marked unfinished
            if not self._committed and not self._committing:
                shutil.rmtree(self.staging, ignore_errors=True)
        finally:
            self._release()
        return False

    def _release(self):
        if self._lock is not None:
            os.close(self._lock)  # closing the descriptor lets go of the flock
            self._lock = None

    def path(self, name):
        """Where the run writes the file of relative name ``name`` ("/"-separated)."""
        return _local(self.staging, name)

    def commit(self, files, *, arguments, label_map, dropped_rows, unselected_rows=()):
        """Put the run's files in place and write the completion record last.

        ``files`` lists one dict per file written (``name``, ``records``,
        ``bytes``, ``crc32c`` as 8 hex digits); ``label_map`` maps class name
        to label; ``dropped_rows`` is the run's ``DroppedRows`` (or its rows'
        outcomes), ``unselected_rows`` the rows in neither split; the record
        counts them by reason and cause (``completion_record``). Returns the
        completion record.
        """
        record = completion_record(files, arguments=arguments, label_map=label_map,
                                   dropped_rows=dropped_rows, unselected_rows=unselected_rows)
        entries = record["files"]
        new_names = {entry["name"] for entry in entries}
        self._committing = True
        # on disk before any rename, so that no crash leaves a named file empty;
        # many syncs at once let the file system batch them
        with concurrent.futures.ThreadPoolExecutor(min(32, len(entries) or 1)) as pool:
            list(pool.map(_fsync_path, [self.path(entry["name"]) for entry in entries]))
        # no record may ever name a mix of two runs' files
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.out_path, COMPLETION_RECORD))
        for name in self._earlier_files():
            if name not in new_names:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(_local(self.out_path, name))
        if any(entry["split"] is None for entry in entries):
            os.makedirs(os.path.join(self.out_path, STATISTICS_DIR), exist_ok=True)
        for entry in entries:
            os.replace(self.path(entry["name"]), _local(self.out_path, entry["name"]))
        _write_atomically(os.path.join(self.out_path, LABELS_FILE),
                          os.path.join(self.staging, LABELS_FILE), labels_bytes(record))
        for folder in (os.path.join(self.out_path, STATISTICS_DIR), self.out_path):
            if os.path.isdir(folder):
                _fsync_path(folder, directory=True)
        _write_atomically(os.path.join(self.out_path, COMPLETION_RECORD),
                          os.path.join(self.staging, COMPLETION_RECORD), record_bytes(record))
        _fsync_path(self.out_path, directory=True)
        self._committed = True
        shutil.rmtree(self.staging, ignore_errors=True)
        return record

    def _earlier_files(self):
        """Shard and statistics files that an earlier run may have left here."""
        found = [name for name in os.listdir(self.out_path) if _SHARD.fullmatch(name)]
        statistics = os.path.join(self.out_path, STATISTICS_DIR)
        if os.path.isdir(statistics):
            found += [f"{STATISTICS_DIR}/{name}" for name in os.listdir(statistics)
                      if name.endswith(_STATISTICS_SUFFIX)]
        return found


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
