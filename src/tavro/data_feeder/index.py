"""Index a folder tree of images into a dataset the conversion takes.

    python -m tavro.data_feeder index IMAGE_ROOT OUT_DIR [--test-fraction 0.2] [--seed 0]
    tavro-shardsmith index IMAGE_ROOT OUT_DIR ...

IMAGE_ROOT holds one folder per class, ``IMAGE_ROOT/<class>/<file>``. Writes
``OUT_DIR/meta.json`` (``dataset_path``: IMAGE_ROOT made absolute,
``class_names``: the class folders that hold images, sorted) and
``OUT_DIR/dataset.csv`` (``image_name,annotation_name,train_only``; one row per
``.jpg``, ``.jpeg`` or ``.png`` file, its ASCII letters in any case, as
cameras write ``.JPG``; rows sorted by class, then file name).

The split is stratified: each class sends ``round(n * test_fraction)`` of its
``n`` images to the test set, at least one to each side when the class has two
images or more and the fraction is strictly between 0 and 1. Which images go is
drawn with a generator seeded by ``--seed`` and the class name, so the same
tree and seed give the same files, and adding a class leaves the split of the
others as it was. What is left out (other files, nested folders, files
directly in IMAGE_ROOT, hidden files and folders, class folders without
images) is listed on standard error; the paths of the two written files go to
standard output.

Links are followed while they stay inside IMAGE_ROOT. A link whose target lies
outside it (``passwd.jpg -> /etc/passwd``) is skipped and listed, unless
``--follow-outside-links`` is given: an index names what the conversion will
read, and a tree from elsewhere should not make it read files beyond its root.
What cannot be read (a folder without read permission, a link that loops or
leads nowhere) is listed too, with the reason, and the rest is indexed. A class
folder whose name holds a control character (a line break would split
``labels.txt``), or is too long for its statistics file name, is refused.
"""

import argparse
import contextlib
import csv
import errno
import io
import json
import math
import os
import random
import string
import sys
import tempfile

from tavro.data_feeder.cli import CommandError
from tavro.data_feeder.dataset import COLUMNS
from tavro.data_feeder.naming import check_class_names

__all__ = ["IMAGE_SUFFIXES", "Index", "build_index", "is_image_name", "split_class",
           "write_index", "main"]

# the suffixes the conversion takes, compared with ASCII letters folded to lower case
IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png")
_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)
_LONGEST_SUFFIX = max(map(len, IMAGE_SUFFIXES))
# how many skipped paths one message lists before it only counts
_LISTED = 10


class Index:
    """The result of walking an image tree."""

    def __init__(self, image_root, rows, skipped_files, empty_classes, unreadable=(),
                 outside_links=()):
        self.image_root = image_root
        # (image_name, class_name, train_only), sorted by class then image name
        self.rows = rows
        # paths relative to image_root of what is not an image of a class folder
        self.skipped_files = skipped_files
        self.empty_classes = empty_classes
        # (relative path, reason) of what could not be read
        self.unreadable = list(unreadable)
        # (relative path, real path) of links that lead outside image_root
        self.outside_links = list(outside_links)

    @property
    def class_names(self):
        return sorted({name for _, name, _ in self.rows})


def _test_count(count, test_fraction):
    share = math.floor(count * test_fraction + 0.5)
    if count >= 2 and 0 < test_fraction < 1:
        # a class too small for its share still gets one image on each side
        share = min(max(share, 1), count - 1)
    return share


def split_class(class_name, image_names, test_fraction, seed):
    """Return the set of ``image_names`` of one class that go to the test set."""
    names = sorted(image_names)
    # a string seed is hashed the same way in every process and Python version
    generator = random.Random(f"{seed}/{class_name}")
    return set(generator.sample(names, _test_count(len(names), test_fraction)))


def _readable(name):
    # a name that is not valid UTF-8 cannot be written into the CSV or the JSON
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _entries(path):
    with os.scandir(path) as entries:
        return sorted(entries, key=lambda entry: entry.name)


def is_image_name(name):
    """Whether the conversion takes a file of this name: the suffix in any case of
    its ASCII letters, as the converters compare it (no other character folds)."""
    return name[-_LONGEST_SUFFIX:].translate(_ASCII_LOWER).endswith(IMAGE_SUFFIXES)


def _reason(error):
    return error.strerror or type(error).__name__


class _Walk:
    """What one walk of an image tree has met besides the images."""

    def __init__(self, image_root, follow_outside_links):
        self.real_root = os.path.realpath(image_root)
        self.follow_outside_links = follow_outside_links
        self.skipped, self.empty, self.unreadable, self.outside = [], [], [], []

    def kind(self, entry, relative):
        """'dir', 'file' or 'other' for an entry; None (and listed) when it is skipped."""
        try:
            if entry.is_symlink() and not self.follow_outside_links:
                # a link inside the root is followed; one that leaves it is not
                target = os.path.realpath(entry.path)
                if os.path.commonpath([self.real_root, target]) != self.real_root:
                    self.outside.append((relative, target))
                    return None
            if entry.is_dir():
                return "dir"
            if entry.is_file():
                return "file"
            if entry.is_symlink():
                os.stat(entry.path)  # a link that leads nowhere raises here
            return "other"
        except OSError as error:
            # a link that loops, or a folder on the way that cannot be searched
            self.unreadable.append((relative, _reason(error)))
            return None

    def entries(self, path, relative):
        try:
            return _entries(path)
        except OSError as error:
            self.unreadable.append((relative, _reason(error)))
            return None


def build_index(image_root, test_fraction=0.2, seed=0, follow_outside_links=False):
    """Walk ``image_root/<class>/<file>`` and split every class; return an Index.

    A link whose real path leaves ``image_root`` is skipped unless
    ``follow_outside_links``; what cannot be read is skipped; both are listed
    in the Index with the other skipped paths.
    """
    if not os.path.isdir(image_root):
        raise CommandError(f"image root is not a directory: {image_root}")
    walk = _Walk(image_root, follow_outside_links)
    rows, skipped = [], walk.skipped
    for class_entry in _entries(image_root):
        # hidden folders (.git, notebook checkpoints) are never classes
        if class_entry.name.startswith(".") or not _readable(class_entry.name):
            skipped.append(class_entry.name)
            continue
        kind = walk.kind(class_entry, class_entry.name)
        if kind is None:
            continue
        if kind != "dir":
            skipped.append(class_entry.name)
            continue
        class_entries = walk.entries(class_entry.path, class_entry.name + os.sep)
        if class_entries is None:
            continue
        images = []
        for entry in class_entries:
            relative = os.path.join(class_entry.name, entry.name)
            if entry.name.startswith(".") or not _readable(entry.name):
                skipped.append(relative)
                continue
            kind = walk.kind(entry, relative)
            if kind is None:
                continue
            if kind == "dir":
                skipped.append(relative + os.sep)
            elif kind == "file" and is_image_name(entry.name):
                if os.access(entry.path, os.R_OK):
                    images.append(entry.name)
                else:
                    walk.unreadable.append((relative, os.strerror(errno.EACCES)))
            else:
                skipped.append(relative)
        if not images:
            walk.empty.append(class_entry.name)
            continue
        # the name is a line of labels.txt and a file name in the output
        try:
            check_class_names([class_entry.name])
        except ValueError as error:
            raise CommandError(f"{error}: rename the folder") from None
        test = split_class(class_entry.name, images, test_fraction, seed)
        rows.extend((name, class_entry.name, name not in test) for name in images)
    return Index(os.path.abspath(image_root), rows, skipped, walk.empty, walk.unreadable,
                 walk.outside)


def _csv_text(rows):
    text = io.StringIO()
    table = csv.writer(text, lineterminator="\n")
    table.writerow(COLUMNS)
    for image_name, class_name, train in rows:
        table.writerow([image_name, class_name, "True" if train else "False"])
    return text.getvalue()


def write_index(index, out_dir):
    """Write meta.json and dataset.csv into ``out_dir``; return their paths."""
    os.makedirs(out_dir, exist_ok=True)
    meta_json = os.path.join(out_dir, "meta.json")
    dataset_csv = os.path.join(out_dir, "dataset.csv")
    meta = {"dataset_path": index.image_root, "class_names": index.class_names}
    _write_whole(dataset_csv, _csv_text(index.rows))
    _write_whole(meta_json, json.dumps(meta, indent=2) + "\n")
    return meta_json, dataset_csv


def _write_whole(path, text):
    """Replace ``path`` with ``text`` all at once: an interrupted run leaves the
    earlier file, never half a CSV that a conversion would take as the dataset."""
    folder, name = os.path.split(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with open(handle, "w", encoding="utf-8", newline="") as file:
            file.write(text)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _listing(paths):
    shown = ", ".join(paths[:_LISTED])
    if len(paths) > _LISTED:
        shown += f", and {len(paths) - _LISTED} more"
    return shown


def _shown(path):
    return os.fsencode(path).decode("utf-8", "replace")


def _report_skipped(index, prog):
    if index.skipped_files:
        listed = _listing([_shown(path) for path in index.skipped_files])
        print(f"{prog}: skipped {len(index.skipped_files)} path(s) that are not "
              f".jpg/.jpeg/.png files inside a class folder: {listed}", file=sys.stderr)
    if index.unreadable:
        listed = _listing([f"{_shown(path)} ({reason})" for path, reason in index.unreadable])
        print(f"{prog}: skipped {len(index.unreadable)} path(s) that cannot be read: {listed}",
              file=sys.stderr)
    if index.outside_links:
        listed = _listing([f"{_shown(path)} -> {_shown(target)}"
                           for path, target in index.outside_links])
        print(f"{prog}: skipped {len(index.outside_links)} link(s) that lead outside the image "
              f"root (--follow-outside-links takes them): {listed}", file=sys.stderr)
    if index.empty_classes:
        print(f"{prog}: skipped {len(index.empty_classes)} class folder(s) without images: "
              f"{_listing([_shown(name) for name in index.empty_classes])}", file=sys.stderr)


def _report(index, prog):
    test = sum(1 for _, _, train in index.rows if not train)
    print(f"{prog}: {len(index.rows)} images in {len(index.class_names)} classes: "
          f"{len(index.rows) - test} training, {test} test", file=sys.stderr)


def _fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 1, got {text}")
    return value


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Index IMAGE_ROOT/<class>/<file> into OUT_DIR/meta.json and "
                    "OUT_DIR/dataset.csv with a stratified, seeded train/test split.")
    parser.add_argument("image_root", metavar="IMAGE_ROOT", help="folder with one folder per class")
    parser.add_argument("out_dir", metavar="OUT_DIR",
                        help="folder to write meta.json and dataset.csv into (made if missing)")
    parser.add_argument("--test-fraction", type=_fraction, default=0.2, metavar="F",
                        help="share of each class that goes to the test set (default 0.2)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the split (default 0)")
    parser.add_argument("--follow-outside-links", action="store_true",
                        help="also index links whose target lies outside IMAGE_ROOT (by "
                             "default they are skipped and listed, as are paths that cannot "
                             "be read)")
    return parser


def _check_out_dir(out_dir):
    """Refuse an output path that a file (or a file among its parents) takes."""
    path = os.path.abspath(out_dir)
    while not os.path.exists(path) and os.path.dirname(path) != path:
        path = os.path.dirname(path)
    if not os.path.isdir(path):
        where = "" if path == os.path.abspath(out_dir) else f" (its parent {path} is a file)"
        raise CommandError(f"output path is not a directory: {out_dir}{where}")


def main(argv=None, prog="python -m tavro.data_feeder index"):
    """Command-line entry point; returns the exit status."""
    parser = _parser(prog)
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return exit_.code
    try:
        # before the scan, which may take long
        _check_out_dir(args.out_dir)
        index = build_index(args.image_root, args.test_fraction, args.seed,
                            args.follow_outside_links)
        # what was skipped is shown even when nothing is left to index
        _report_skipped(index, prog)
        if not index.rows:
            raise CommandError(f"no .jpg, .jpeg or .png image in any class folder of "
                               f"{args.image_root}")
        _report(index, prog)
        paths = write_index(index, args.out_dir)
    except (CommandError, OSError) as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    print("\n".join(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main())
