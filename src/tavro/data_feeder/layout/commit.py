"""How a run makes its files appear in a local output folder.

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
"""

import concurrent.futures
import contextlib
import errno
import json
import os
import shutil
import stat

from tavro.data_feeder.layout.lock import _take_lock
from tavro.data_feeder.layout.names import (
    COMPLETION_RECORD, DROPPED_ROWS_FILE, LABELS_FILE, LOCK_FILE, STAGING_DIR, STATISTICS_DIR,
    _SHARD, _local,
)  # fmt: skip
from tavro.data_feeder.layout.record import (
    IncompleteOutputError, completion_record, labels_bytes, parse_completion, read_completion,
    record_bytes,
)  # fmt: skip
from tavro.data_feeder.layout.tree import (
    _FOLDER_FLAGS, _Tree, _close_folder, _entry, _naming, _open_out, _refuse_link, _remove,
    _sync_file, _write_file,
)  # fmt: skip
from tavro.data_feeder.naming import STATISTICS_SUFFIX as _STATISTICS_SUFFIX

# the completion record being written in the staging folder, before it takes its name
_RECORD_TEMPORARY = ".conversion.json.tmp"
# the names of the staged files a commit puts in place, written before the record
_PLAN = ".placing.json"
# files of a run beside its shards and statistics, staged under these names: a
# commit puts them in place, and removes an earlier run's that the run did not write
_RUN_FILES = (LABELS_FILE,)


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
