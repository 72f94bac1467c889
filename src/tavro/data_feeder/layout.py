"""Where a conversion puts its files, and how a run makes them appear; no TensorFlow needed.

A run of the engine or of the Beam pipeline writes every file under
``.incomplete/`` in the output folder, holding the lock file
``.conversion.lock`` (``flock``) for the whole run. Only when every file is
written does it commit, in steps:

1. every staged file is synced, ``labels.txt`` and the new completion record
   are written and synced in the staging folder, the record last, under its
   own name (``.incomplete/conversion.json``) once whole: from then on the
   commit is under way. A failure before this point leaves the earlier output
   as it was and removes the staging folder;
2. the earlier completion record is removed;
3. the earlier run's files that the new run does not write are removed;
4. each staged file is renamed into place;
5. the completion record is renamed into place: the new output is whole;
6. the staging folder is removed.

A crash after step 1 leaves the staged record: readers refuse the output (a
commit did not finish) and the next run into the folder finishes the commit
before anything else. A staging folder without it, beside a completion record,
is what a run killed before its commit leaves: the output is intact, readers
warn and read it, the next run removes it. Every file is opened, renamed and
removed through the output folder's descriptor, never through a symbolic link:
a link where a file or folder of the output should be is refused.

A reader trusts what the completion record names; an output without one is
incomplete (or written by ``create_tfrecords``, which writes its files under
their final names).

An output on an object store (``StoreStaging``) commits in the same order on
a back end that renames nothing: the earlier completion record goes before any
file is written, each file appears whole under its final name, the earlier
run's other files go, and the completion record is written last.
"""

import concurrent.futures
import contextlib
import errno
import json
import logging
import os
import re
import shlex
import shutil
import stat
import tempfile

from tavro.data_feeder.naming import STATISTICS_SUFFIX as _STATISTICS_SUFFIX

__all__ = ["SPLITS", "COMPLETION_RECORD", "LABELS_FILE", "FORMAT_VERSION", "OutputBusyError",
           "Staging", "shard_name", "statistics_name", "shard_paths", "split_paths",
           "read_completion", "label_names", "staging_leftovers", "run_arguments",
           "check_not_busy", "is_busy", "locked", "forget_completion", "count_records",
           "drop_cause", "UNSELECTED_REASON", "statistics_path", "statistics_classes",
           "completion_record", "record_bytes", "labels_bytes", "parse_completion",
           "is_output_name", "DROPPED_ROWS_FILE", "DroppedRows", "reason_words",
           "dropped_row_line", "pass_summary_line", "unselected_line", "csv_line",
           "cause_summary", "dropped_row_text",
           "reserve_open_files", "OutputLinkError", "IncompleteOutputError", "refuse_links",
           "committed_record", "parse_shard_name", "statistics_class", "label_map",
           "IMAGE_FEATURES", "STATISTICS_FEATURES", "StoreStaging"]

SPLITS = ("train", "test")
COMPLETION_RECORD = "conversion.json"
LABELS_FILE = "labels.txt"
# 2: rows_dropped counts the dropped rows by reason (they are listed in their
# own file); a record of version 1 listed every row there, and still reads
FORMAT_VERSION = 2
_READABLE_VERSIONS = (1, 2)
STAGING_DIR = ".incomplete"
LOCK_FILE = ".conversion.lock"
STATISTICS_DIR = "statistics"
_SHARD = re.compile(r"(train|test)-(\d{5,})-of-(\d{5,})\.tfrecord")
# the completion record being written in the staging folder, before it takes its name
_RECORD_TEMPORARY = ".conversion.json.tmp"
# the names of the staged files a commit puts in place, written before the record
_PLAN = ".placing.json"
# files of a run beside its shards and statistics, staged under these names: a
# commit puts them in place, and removes an earlier run's that the run did not write
_RUN_FILES = (LABELS_FILE,)

_LOGGER = logging.getLogger(__name__)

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
            try:
                self._handle.write(json.dumps(entry, ensure_ascii=False).encode() + b"\n")
            except OSError as error:  # a full disk: the file's own name, not None
                self.abandon()  # the run ends here: the file's space goes with it
                raise OSError(error.errno, error.strerror, self.path) from error

    def add_unselected(self, rows):
        for row in rows:
            self.add((row, None, UNSELECTED_REASON, None, ""))

    def close(self):
        """Ends the file, synced; returns its entry among the files, or None without one."""
        if self._handle is None or self._entry is not None:
            return self._entry
        from tavro.data_feeder import engine

        with _naming(self.path):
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
            with contextlib.suppress(OSError):  # what it held back is of no use now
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


class OutputLinkError(OSError):
    """A symbolic link lies where a file or folder of the output should be."""


class IncompleteOutputError(ValueError):
    """An output whose commit did not finish, or whose files differ from its record."""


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
    if record.get("format_version") not in _READABLE_VERSIONS:
        raise ValueError(f"{path} has format version {record.get('format_version')!r}; "
                         f"this version reads {' and '.join(map(str, _READABLE_VERSIONS))}")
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
    return statistics_class(name) is not None and "\0" not in name


def label_map(class_names):
    """class name -> label, as a conversion numbers its classes: label k is the
    k-th of the sorted names (a repeated name keeps its last position)."""
    return {name: label for label, name in enumerate(sorted(class_names))}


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


def split_paths(out_path, split="train", *, check=True):
    """The shard files of a split: those the completion record names, when there
    is one, else those found by name (``shard_paths``).

    With ``check`` the output must be committed (see ``committed_record``);
    without it the files are taken as they lie, whatever state the folder is in.
    """
    _check_split(split)
    out_path = os.fspath(out_path)
    record = committed_record(out_path) if check else read_completion(out_path)
    if record is None:
        return shard_paths(out_path, split)
    return [_local(out_path, entry["name"]) for entry in record["files"]
            if entry.get("split") == split]


def committed_record(out_path, *, warn=True):
    """The completion record of an output that readers may read, or None for an
    output without one and without staging (as ``create_tfrecords`` writes it).

    Raises IncompleteOutputError, naming the cause, when a commit into
    ``out_path`` did not finish (or is under way), when a run left its staging
    folder but no completion record, or when a file the record names is
    missing or of another size; ValueError when the record cannot be read.
    Staging left beside an intact output is logged as a warning (with
    ``warn``), once per staging folder.
    """
    record, note = _committed(os.fspath(out_path))
    if note and warn:
        _warn_once(*note)
    return record


def _committed(out_path):
    """(record or None, (staging key, warning) or None); see ``committed_record``."""
    staging = os.path.join(out_path, STAGING_DIR)
    try:
        staged = os.stat(staging, follow_symlinks=False)
    except FileNotFoundError:
        staged = None
    except NotADirectoryError:
        raise FileNotFoundError(f"not a directory: {out_path}") from None
    busy = staged is not None and is_busy(out_path)
    if staged is not None and os.path.lexists(os.path.join(staging, COMPLETION_RECORD)):
        doing = "is under way" if busy else "did not finish"
        raise IncompleteOutputError(
            f"{out_path}: a commit of a conversion {doing} "
            f"({os.path.join(staging, COMPLETION_RECORD)} is there); the next conversion "
            "into the folder finishes it")
    record = read_completion(out_path)
    if record is None:
        if staged is None:
            return None, None
        doing = ("a conversion is writing into it now" if busy
                 else f"a conversion did not finish ({staging} is left)")
        raise IncompleteOutputError(f"{out_path} holds no completion record: {doing}; "
                                    "rerun the conversion")
    record_path = os.path.join(out_path, COMPLETION_RECORD)
    for entry in record["files"]:
        path = _local(out_path, entry["name"])
        try:
            info = os.stat(path)
        except FileNotFoundError:
            raise IncompleteOutputError(
                f"{path} is missing, while the completion record {record_path} names it"
            ) from None
        if not stat.S_ISREG(info.st_mode) or info.st_size != entry["bytes"]:
            raise IncompleteOutputError(
                f"{path} holds {info.st_size} bytes, the completion record {record_path} "
                f"says {entry['bytes']}")
    if staged is None or busy:
        return record, None
    return record, ((staging, staged.st_ino, staged.st_mtime_ns), stale_staging_note(out_path))


def stale_staging_note(out_path):
    """What to say of a staging folder left beside an intact output."""
    staging = os.path.join(os.fspath(out_path), STAGING_DIR)
    return (f"{staging} was left by a conversion that did not finish; the output beside it "
            f"is intact. Remove it with: rm -r {shlex.quote(staging)} "
            "(the next conversion into the folder removes it too)")


_warned = set()


def _warn_once(key, message):
    if key not in _warned:
        _warned.add(key)
        _LOGGER.warning("%s", message)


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


_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


@contextlib.contextmanager
def _naming(path):
    """Let an OSError name ``path``: a call relative to a descriptor names less."""
    try:
        yield
    except OSError as error:
        if error.errno is None or error.filename == path:
            raise
        raise type(error)(error.errno, error.strerror, path) from error


def _entry(dir_fd, name):
    """What ``name`` in the folder ``dir_fd`` is, itself (not what it links to); None
    when there is nothing."""
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _refuse_link(info, path):
    if info is not None and stat.S_ISLNK(info.st_mode):
        raise OutputLinkError(f"{path} is a symbolic link where a conversion writes its own "
                              "file or folder: remove it (nothing outside the output folder "
                              "is written)")


def _open_out(out_path):
    """A descriptor of the output folder (which may itself be reached through a link)."""
    with _naming(out_path):
        return os.open(out_path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


class _Tree:
    """A folder of the output and its subfolders, held open: every file is opened,
    renamed and removed relative to them, and no subfolder through a link."""

    def __init__(self, fd, path):
        self.fd, self.path, self._folders = fd, path, {}

    def shown(self, name):
        return _local(self.path, name)

    def folder(self, folder, create=False):
        """The descriptor of the subfolder ``folder`` (made with ``create``)."""
        if folder not in self._folders:
            path = self.shown(folder)
            info = _entry(self.fd, folder)
            _refuse_link(info, path)
            with _naming(path):
                if info is None and create:
                    os.mkdir(folder, dir_fd=self.fd)
                self._folders[folder] = os.open(folder, _FOLDER_FLAGS, dir_fd=self.fd)
        return self._folders[folder]

    def at(self, name, create=False):
        """(descriptor of the folder holding the file ``name``, its last component)."""
        folder, _, base = name.rpartition("/")
        return (self.folder(folder, create) if folder else self.fd), base

    def sync(self, subfolders=True):
        """Sync the folder's entries (and its subfolders')."""
        for folder, fd in [*(self._folders.items() if subfolders else ()), ("", self.fd)]:
            with _naming(self.shown(folder) if folder else self.path):
                os.fsync(fd)

    def forget_folders(self):
        """Close the subfolders: the next use opens them anew, as they are then."""
        for fd in self._folders.values():
            os.close(fd)
        self._folders.clear()

    def close(self):
        self.forget_folders()
        os.close(self.fd)


def _write_file(tree, name, data, shown=None):
    """Write the file ``name`` of ``tree`` (never through a link) and sync it."""
    folder, base = tree.at(name)
    with _naming(shown or tree.shown(name)):
        fd = os.open(base, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o666, dir_fd=folder)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)


def _sync_file(folder, base, path, size):
    """Sync a staged file, checking that it is a file of the size the run wrote."""
    with _naming(path):
        fd = os.open(base, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise OSError(errno.EINVAL, "not a file", path)
            if size is not None and info.st_size != size:
                raise OSError(errno.EIO, f"holds {info.st_size} bytes where the run wrote {size}",
                              path)
            os.fsync(fd)
        finally:
            os.close(fd)


def _remove(tree, name):
    """Remove the file ``name`` of ``tree`` (a link itself, not what it names)."""
    try:
        folder, base = tree.at(name)
    except FileNotFoundError:
        return
    with _naming(tree.shown(name)), contextlib.suppress(FileNotFoundError):
        os.unlink(base, dir_fd=folder)


def _output_names(tree):
    """Names in ``tree`` (the output folder) of the files and folders a run writes."""
    own = {LOCK_FILE, STAGING_DIR, STATISTICS_DIR, COMPLETION_RECORD, DROPPED_ROWS_FILE,
           *_RUN_FILES}
    names = [name for name in sorted(os.listdir(tree.fd)) if name in own or _SHARD.fullmatch(name)]
    info = _entry(tree.fd, STATISTICS_DIR)
    if info is not None and stat.S_ISDIR(info.st_mode):
        names += [f"{STATISTICS_DIR}/{name}"
                  for name in sorted(os.listdir(tree.folder(STATISTICS_DIR)))
                  if name.endswith(_STATISTICS_SUFFIX)]
    return names


def _refuse_links(tree):
    for name in _output_names(tree):
        folder, base = tree.at(name)
        _refuse_link(_entry(folder, base), tree.shown(name))


def refuse_links(out_path):
    """Raise OutputLinkError naming the first symbolic link in ``out_path`` where
    a file or folder of the output should be."""
    out_path = os.fspath(out_path)
    tree = _Tree(_open_out(out_path), out_path)
    try:
        _refuse_links(tree)
    finally:
        tree.close()


def _earlier_files(tree):
    """Shard, statistics and other run files that an earlier run may have left."""
    return [name for name in _output_names(tree)
            if _SHARD.fullmatch(name) or name in (*_RUN_FILES, DROPPED_ROWS_FILE) or "/" in name]


def _staged_files(staged, record):
    """Relative names of the staged files to put in place: those the record names
    and the run files (``_RUN_FILES``) the run wrote. Nothing else in the staging
    folder goes: a worker killed while writing may have left a temporary file."""
    found = []
    for name in dict.fromkeys([*(entry["name"] for entry in record["files"]), *_RUN_FILES]):
        folder, base = staged.at(name)
        if _entry(folder, base) is not None:
            found.append(name)
    return found


def _commit_step(step):
    """Called after each step of a commit, by name; a test crashes a run there."""


def _finish(tree, staged, record):
    """The commit from its staged record on (steps 2 to 5, see above): also what
    finishes a commit that a crash cut short, so each step may have been done."""
    _commit_step("record staged")
    _remove(tree, COMPLETION_RECORD)
    tree.sync(subfolders=False)
    _commit_step("earlier record removed")
    plan = _read_plan(staged)
    placed = [name for name in plan if _entry(*staged.at(name)) is not None]
    keep = set(plan) | {entry["name"] for entry in record["files"]}
    for name in _earlier_files(tree):
        if name not in keep:
            _remove(tree, name)
    _commit_step("earlier files removed")
    for name in placed:
        source_folder, source = staged.at(name)
        target_folder, target = tree.at(name, create=True)
        with _naming(tree.shown(name)):
            os.replace(source, target, src_dir_fd=source_folder, dst_dir_fd=target_folder)
    tree.sync()
    _commit_step("files placed")
    for entry in record["files"]:
        folder, base = tree.at(entry["name"])
        info = _entry(folder, base)
        if info is None or not stat.S_ISREG(info.st_mode) or info.st_size != entry["bytes"]:
            raise IncompleteOutputError(
                f"cannot finish the commit into {tree.path}: {tree.shown(entry['name'])} is "
                f"{'missing' if info is None else 'not the file the run wrote'}; remove "
                f"{os.path.join(tree.path, STAGING_DIR)} and rerun the conversion")
    with _naming(tree.shown(COMPLETION_RECORD)):
        os.replace(COMPLETION_RECORD, COMPLETION_RECORD, src_dir_fd=staged.fd, dst_dir_fd=tree.fd)
    tree.sync(subfolders=False)
    _commit_step("record placed")


def _settle(tree):
    """Finish the commit a run left under way, else remove what a run left unfinished."""
    path = os.path.join(tree.path, STAGING_DIR)
    info = _entry(tree.fd, STAGING_DIR)
    if info is None:
        return
    _refuse_link(info, path)
    if not stat.S_ISDIR(info.st_mode):
        _remove(tree, STAGING_DIR)
        return
    with _naming(path):
        staged = _Tree(os.open(STAGING_DIR, _FOLDER_FLAGS, dir_fd=tree.fd), path)
    try:
        if _entry(staged.fd, COMPLETION_RECORD) is not None:
            _finish(tree, staged, _staged_record(staged))
    finally:
        staged.close()
    with _naming(path):
        shutil.rmtree(STAGING_DIR, dir_fd=tree.fd)


def _close_folder(tree, folder):
    fd = tree._folders.pop(folder, None)
    if fd is not None:
        os.close(fd)


def _read_plan(staged):
    """The names of the files a commit puts in place, as its first step wrote them."""
    path = staged.shown(_PLAN)
    try:
        with _naming(path):
            fd = os.open(_PLAN, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=staged.fd)
            with os.fdopen(fd, "rb") as handle:
                plan = json.loads(handle.read())
        if not (isinstance(plan, list) and all(
                isinstance(name, str) and name.count("/") <= 1 and ".." not in name.split("/")
                for name in plan)):
            raise ValueError(f"{path} is not a list of relative names")
        return plan
    except (OSError, ValueError) as error:
        raise IncompleteOutputError(
            f"cannot finish the commit left under way in {os.path.dirname(staged.path)}: "
            f"{error}; remove {staged.path} and rerun the conversion") from None


def _staged_record(staged):
    path = staged.shown(COMPLETION_RECORD)
    try:
        with _naming(path):
            fd = os.open(COMPLETION_RECORD, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                         dir_fd=staged.fd)
            with os.fdopen(fd, "rb") as handle:
                return parse_completion(handle.read(), path)
    except (OSError, ValueError) as error:
        raise IncompleteOutputError(
            f"cannot finish the commit left under way in {os.path.dirname(staged.path)}: "
            f"{error}; remove {staged.path} and rerun the conversion") from None


def _take_lock(out_path, out_fd=None):
    """The descriptor of the folder's lock file, locked; OutputBusyError when taken."""
    import fcntl

    lock_path = os.path.join(out_path, LOCK_FILE)
    folder = _open_out(out_path) if out_fd is None else out_fd
    try:
        _refuse_link(_entry(folder, LOCK_FILE), lock_path)
        with _naming(lock_path):
            fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666,
                         dir_fd=folder)
    finally:
        if out_fd is None:
            os.close(folder)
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
    record (as create_tfrecords writes them); a commit left under way is
    finished first, a run's leftovers removed."""
    out_path = os.fspath(out_path)
    tree = _Tree(_open_out(out_path), out_path)
    try:
        _refuse_links(tree)
        _settle(tree)
        try:
            record = read_completion(out_path)
        except ValueError:
            record = None  # not a record to go by: its files stay
        named = [entry["name"] for entry in record["files"]] if record else []
        for name in (COMPLETION_RECORD, LABELS_FILE, *named):
            _remove(tree, name)
    finally:
        tree.close()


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
        fd = os.open(os.path.join(os.fspath(out_path), LOCK_FILE),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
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
    it), refuses a symbolic link among the output's names
    (``OutputLinkError``), finishes a commit that a killed run left under way
    and removes what a killed run left unfinished; ``path(name)`` is where the
    run writes the file that ``name`` will be; ``commit(...)`` puts the run's
    files in place and writes the completion record. Leaving without a commit
    removes every file the run wrote; leaving always lets go of the lock.
    """

    def __init__(self, out_path):
        self.out_path = os.fspath(out_path)
        self.staging = os.path.join(self.out_path, STAGING_DIR)
        self._lock = None
        self._out = None  # the output folder (_Tree)
        self._staged = None  # the staging folder (_Tree)
        self._committing = False
        self._committed = False

    def __enter__(self):
        try:
            self._out = _Tree(_open_out(self.out_path), self.out_path)
            self._lock = _take_lock(self.out_path, self._out.fd)
            _refuse_links(self._out)
            _settle(self._out)
            with _naming(self.staging):
                os.mkdir(STAGING_DIR, dir_fd=self._out.fd)
            self._staged = _Tree(os.open(STAGING_DIR, _FOLDER_FLAGS, dir_fd=self._out.fd),
                                 self.staging)
            self._staged.folder(STATISTICS_DIR, create=True)
        except BaseException:
            if self._staged is not None:
                self._remove_staging()
            self._release()
            raise
        return self

    def __exit__(self, *exc_info):
        try:
            # a commit cut short stays under way: the next run finishes it
            if not self._committed and not self._committing:
                self._remove_staging()
        finally:
            self._release()
        return False

    def _remove_staging(self):
        if self._staged is not None:
            self._staged.close()
            self._staged = None
        if self._out is not None:
            shutil.rmtree(STAGING_DIR, dir_fd=self._out.fd, ignore_errors=True)

    def _release(self):
        if self._lock is not None:
            os.close(self._lock)  # closing the descriptor lets go of the flock
            self._lock = None
        for tree in (self._staged, self._out):
            if tree is not None:
                tree.close()
        self._staged = self._out = None

    def path(self, name):
        """Where the run writes the file of relative name ``name`` ("/"-separated)."""
        return _local(self.staging, name)

    def local_path(self, name):
        """Where the launcher writes the file ``name`` that it makes itself: staged too."""
        return self.path(name)

    def begin(self):
        """Once the inputs are read: nothing to do where every file is staged."""

    def commit(self, files, *, arguments, label_map, dropped_rows, unselected_rows=()):
        """Put the run's files in place and write the completion record last.

        ``files`` lists one dict per file written (``name``, ``records``,
        ``bytes``, ``crc32c`` as 8 hex digits); ``label_map`` maps class name
        to label; ``dropped_rows`` is the run's ``DroppedRows`` (or its rows'
        outcomes), ``unselected_rows`` the rows in neither split; the record
        counts them by reason and cause (``completion_record``). A run file
        (``_RUN_FILES``) the run staged is put in place too. Returns the
        completion record.

        Everything is written and synced in the staging folder before the
        earlier output is touched: an error until then (naming its file) leaves
        the earlier output as it was. An error later leaves the commit under
        way, for the next run to finish.
        """
        record = completion_record(files, arguments=arguments, label_map=label_map,
                                   dropped_rows=dropped_rows, unselected_rows=unselected_rows)
        self._stage(record)
        self._committing = True
        _finish(self._out, self._staged, record)
        self._committed = True
        self._remove_staging()
        return record

    def _stage(self, record):
        """Step 1 of a commit: everything in the staging folder and on disk, the
        completion record last."""
        staged, out = self._staged, self._out
        # what the folder holds now, not when the run began
        out.forget_folders()
        _write_file(staged, LABELS_FILE, labels_bytes(record))
        names = _staged_files(staged, record)
        sizes = {entry["name"]: entry["bytes"] for entry in record["files"]}
        missing = sorted(set(sizes) - set(names))
        if missing:
            raise FileNotFoundError(errno.ENOENT, "the run did not write it",
                                    staged.shown(missing[0]))
        # many syncs at once let the file system batch them
        with concurrent.futures.ThreadPoolExecutor(min(32, len(names))) as pool:
            list(pool.map(lambda name: _sync_file(*staged.at(name), staged.shown(name),
                                                  sizes.get(name)), names))
        _commit_step("files synced")
        # the places the files go to: folders made, no link, no folder where a file goes
        created = []
        try:
            for folder in sorted({name.rpartition("/")[0] for name in names} - {""}):
                info = _entry(out.fd, folder)
                if info is not None and not stat.S_ISDIR(info.st_mode):
                    _refuse_link(info, out.shown(folder))
                    raise NotADirectoryError(errno.ENOTDIR, "not a folder", out.shown(folder))
                out.folder(folder, create=True)
                if info is None:
                    created.append(folder)
            for name in [*names, COMPLETION_RECORD]:
                info = _entry(*out.at(name))
                _refuse_link(info, out.shown(name))
                if info is not None and stat.S_ISDIR(info.st_mode):
                    raise IsADirectoryError(errno.EISDIR, "a folder where a file of the output "
                                            "goes", out.shown(name))
            _write_file(staged, _PLAN, json.dumps(names).encode())
            _write_file(staged, _RECORD_TEMPORARY, record_bytes(record),
                        staged.shown(COMPLETION_RECORD))
            staged.sync()
            # the commit is under way once the whole record has its name
            with _naming(staged.shown(COMPLETION_RECORD)):
                os.replace(_RECORD_TEMPORARY, COMPLETION_RECORD, src_dir_fd=staged.fd,
                           dst_dir_fd=staged.fd)
            staged.sync(subfolders=False)
        except BaseException:
            for folder in created:
                _close_folder(out, folder)
                with contextlib.suppress(OSError):
                    os.rmdir(folder, dir_fd=out.fd)
            raise


class StoreStaging:
    """One run's writing into an output on an object store: ``Staging``'s commit
    on a back end where an object appears whole under its name once written,
    and nothing renames.

    ``store`` gives the file operations there (``join``, ``exists``,
    ``remove``, ``write`` of a whole object, ``upload`` of a local file,
    ``outputs`` {name: size} and ``leftovers`` of an output). The steps: entered
    with the output's lock held (``objectstore.Lock``), it removes what a run
    that ended without cleaning up left; ``begin()``, once the inputs are read,
    removes the earlier completion record before any file is written under its
    final name (``path(name)``), so that no record names a file being
    rewritten; ``commit(...)`` uploads the files the launcher made itself
    (``local_path(name)``), removes the earlier run's files that this one did
    not write, and writes labels.txt and the completion record last. A run that
    fails leaves no completion record: readers refuse the output. Leaving
    removes the local files.
    """

    def __init__(self, out_path, store):
        self.out_path = os.fspath(out_path)
        self.staging = self.out_path  # files go under their final names
        self._store = store
        self._local = {}  # name -> local file

    def __enter__(self):
        left = self._store.leftovers(self.out_path)
        if left:
            _LOGGER.info("removing %d file(s) that an ended run left in %s", len(left),
                         self.out_path)
            self._store.remove(left)
        return self

    def __exit__(self, *exc_info):
        for path in self._local.values():
            with contextlib.suppress(OSError):
                os.remove(path)
        self._local.clear()
        return False

    def path(self, name):
        return self._store.join(self.out_path, name)

    def local_path(self, name):
        """A file of this machine for ``name``, uploaded by the commit."""
        if name not in self._local:
            handle, self._local[name] = tempfile.mkstemp(suffix=os.path.splitext(name)[1])
            os.close(handle)
        return self._local[name]

    def begin(self):
        record = self.path(COMPLETION_RECORD)
        if self._store.exists(record):
            self._store.remove([record])

    def commit(self, files, *, arguments, label_map, dropped_rows, unselected_rows=()):
        """Put the run's files in place and write the completion record last (as
        ``Staging.commit``, whose record this is)."""
        record = completion_record(files, arguments=arguments, label_map=label_map,
                                   dropped_rows=dropped_rows, unselected_rows=unselected_rows)
        for name, path in self._local.items():
            self._store.upload(path, self.path(name))
        written = {entry["name"] for entry in record["files"]}
        self._store.remove([self.path(name) for name in self._store.outputs(self.out_path)
                            if name not in written])
        self._store.write(self.path(LABELS_FILE), labels_bytes(record))
        self._store.write(self.path(COMPLETION_RECORD), record_bytes(record))
        return record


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
