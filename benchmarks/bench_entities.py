"""Call rate and memory of the tracking entities `Lens` and `Listing` and of `env`'s helpers.

Runs each operation a million times (``--calls`` to change) on the installed
modules and on an equivalent class written in plain Python, interleaved in
rounds in this process so that both meet the same machine, and prints calls
per second for both (medians over the rounds), their ratio (the median of
the rounds' ratios; above 1.0 the module is faster), the median ratio over
the operations, and how the resident set size and the count of allocated interpreter
blocks grew over the calls of both (the plain Python side leaks nothing).
Memory that grows with the number of calls means a reference leak. The
"floor" lines, outside the median, set a property whose getter is a C
function against the plain one: where the interpreter runs a Python getter
inline (3.12 on), that floor bounds what any compiled getter can reach.

    python benchmarks/bench_entities.py [--calls N] [--rounds N] [--only TEXT]
"""

import argparse
from array import array
import gc
import operator
import os
import statistics
import sys
import time

from tavro.tracking.entities import lens as lens_module
from tavro.tracking.entities import listing as listing_module
from tavro.tracking.entities._runlog_object import _RunlogObject
from tavro.tracking.entities.lens import Lens
from tavro.tracking.entities.listing import Listing
from tavro.tracking.exceptions import RunlogliteException
from tavro.tracking.protos import service_lite_pb2
from tavro.tracking.protos.quendra_pb2 import INVALID_PARAMETER_VALUE
from tavro.tracking.utils import env as env_module


# Plain Python equivalents: the baseline the modules are measured against.


class PlainLens(object):
    ACTIVE_ONLY, DELETED_ONLY, ALL = range(1, 4)
    _VIEW_TO_STRING = {ACTIVE_ONLY: "active_only", DELETED_ONLY: "deleted_only", ALL: "all"}
    _STRING_TO_VIEW = {value: key for key, value in _VIEW_TO_STRING.items()}

    @classmethod
    def from_string(cls, view_str):
        if view_str not in cls._STRING_TO_VIEW:
            raise Exception("Could not get valid lens corresponding to string " + str(view_str)
                            + ". Valid lenses are " + str(list(cls._STRING_TO_VIEW.keys())))
        return cls._STRING_TO_VIEW[view_str]

    @classmethod
    def to_string(cls, lens):
        if lens not in cls._VIEW_TO_STRING:
            raise Exception("Could not get valid lens corresponding to string " + str(lens)
                            + ". Valid lenses are " + str(list(cls._VIEW_TO_STRING.keys())))
        return cls._VIEW_TO_STRING[lens]

    @classmethod
    def to_proto(cls, lens):
        if lens == cls.ACTIVE_ONLY:
            return service_lite_pb2.ACTIVE_ONLY
        elif lens == cls.DELETED_ONLY:
            return service_lite_pb2.DELETED_ONLY
        elif lens == cls.ALL:
            return service_lite_pb2.ALL
        raise ValueError("Unexpected lens: {}".format(lens))

    @classmethod
    def from_proto(cls, proto_lens):
        if proto_lens == service_lite_pb2.ACTIVE_ONLY:
            return cls.ACTIVE_ONLY
        elif proto_lens == service_lite_pb2.DELETED_ONLY:
            return cls.DELETED_ONLY
        elif proto_lens == service_lite_pb2.ALL:
            return cls.ALL
        raise ValueError("Unexpected proto_lens: {}".format(proto_lens))


class PlainListing(_RunlogObject):
    def __init__(self, path, is_dir, file_size):
        self._path = path
        self._is_dir = is_dir
        self._bytes = file_size

    def __eq__(self, other):
        if type(other) is type(self):
            return self.__dict__ == other.__dict__
        return False

    @property
    def path(self):
        return self._path

    @property
    def is_dir(self):
        return self._is_dir

    @property
    def file_size(self):
        return self._bytes

    def to_proto(self):
        proto = service_lite_pb2.Listing()
        proto.path = self.path
        proto.is_dir = self.is_dir
        if self.file_size:
            proto.file_size = self.file_size
        return proto

    @classmethod
    def from_proto(cls, proto):
        return cls(proto.path, proto.is_dir, proto.file_size)


class PlainEnv:
    """The environment helpers as plain functions."""

    @staticmethod
    def get_env(variable_name):
        if variable_name not in os.environ:
            raise RunlogliteException("{} not set".format(variable_name), INVALID_PARAMETER_VALUE)
        return os.environ.get(variable_name)

    @staticmethod
    def unset_variable(variable_name):
        if variable_name in os.environ:
            del os.environ[variable_name]


class Incomparable:
    """A path whose comparison fails, for the error case of `==`."""

    def __eq__(self, other):
        raise ValueError("not comparable")

    __hash__ = object.__hash__


def operations(lens, listing, env):
    """Name and zero-argument callable of each measured operation; each one
    that can fail has its error case too."""
    entity = listing("runs/1/model.bin", False, 4096)
    incomparable, other = listing(Incomparable(), False, 4096), listing(Incomparable(), False, 4096)
    unencodable = listing(4096, False, 4096)
    same = listing("runs/1/model.bin", False, 4096)
    directory = listing("runs/1", True, None)
    message = service_lite_pb2.Listing(path="runs/1/model.bin", is_dir=False, file_size=4096)
    deleted = service_lite_pb2.DELETED_ONLY

    def raises(call, arg, error):
        def run():
            try:
                call(arg)
            except error:
                pass
        return run

    return [
        ("Listing() error", raises(lambda args: listing(*args), ("runs/1",), TypeError)),
        ("Lens.from_string", lambda: lens.from_string("deleted_only")),
        ("Lens.from_string error", raises(lens.from_string, "bogus", Exception)),
        ("Lens.to_string", lambda: lens.to_string(2)),
        ("Lens.to_string error", raises(lens.to_string, 7, Exception)),
        ("Lens.to_proto", lambda: lens.to_proto(3)),
        ("Lens.to_proto error", raises(lens.to_proto, 0, ValueError)),
        ("Lens.from_proto", lambda: lens.from_proto(deleted)),
        ("Lens.from_proto error", raises(lens.from_proto, None, ValueError)),
        ("Listing()", lambda: listing("runs/1/model.bin", False, 4096)),
        ("Listing == equal", lambda: entity == same),
        ("Listing == str", lambda: entity == "runs/1/model.bin"),
        ("Listing == error", raises(lambda other: incomparable == other, other, ValueError)),
        ("Listing.path", lambda: entity.path),
        ("Listing.is_dir", lambda: entity.is_dir),
        ("Listing.file_size", lambda: entity.file_size),
        ("Listing.to_proto file", entity.to_proto),
        ("Listing.to_proto dir", directory.to_proto),
        ("Listing.to_proto error", raises(lambda self: self.to_proto(), unencodable, TypeError)),
        ("Listing.from_proto", lambda: listing.from_proto(message)),
        ("Listing.from_proto error", raises(listing.from_proto, object(), AttributeError)),
        ("get_env", lambda: env.get_env("PATH")),
        ("get_env error", raises(env.get_env, "TAVRO_BENCH_UNSET", RunlogliteException)),
        ("unset_variable absent", lambda: env.unset_variable("TAVRO_BENCH_UNSET")),
    ]


class CGetterListing(PlainListing):
    """The plain class with its property reads done by a C function: on
    interpreters that run a Python getter inline, no getter that is not a
    Python function can be as fast, and this is the floor for one."""

    path = property(operator.attrgetter("_path"))
    is_dir = property(operator.attrgetter("_is_dir"))
    file_size = property(operator.attrgetter("_bytes"))


def getter_floor():
    """Name and the two reads (C getter, Python getter) of each floor measured."""
    floor = CGetterListing("runs/1/model.bin", False, 4096)
    plain = PlainListing("runs/1/model.bin", False, 4096)
    return [
        ("floor: path", lambda: floor.path, lambda: plain.path),
        ("floor: is_dir", lambda: floor.is_dir, lambda: plain.is_dir),
        ("floor: file_size", lambda: floor.file_size, lambda: plain.file_size),
    ]


def rss_kib():
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE") // 1024


def timed_loop(run, calls, seconds, turn):
    # The time goes into a preallocated array: no object is left behind to be
    # counted as growth.
    start = time.perf_counter()
    for _ in range(calls):
        run()
    seconds[turn] = time.perf_counter() - start


def compare(run, plain_run, calls, rounds):
    """Module and Python rates (medians over interleaved rounds), the median of
    the rounds' ratios, and how RSS (KiB) and the allocated blocks grew."""
    # Warm up first, so that caches and free lists are full before memory is measured.
    for _ in range(10_000):
        run()
        plain_run()
    chunk = max(1, calls // rounds)
    module_seconds, plain_seconds = array("d", bytes(8 * rounds)), array("d", bytes(8 * rounds))
    gc.collect()
    rss, blocks = rss_kib(), sys.getallocatedblocks()
    for turn in range(rounds):
        # Alternate which side goes first, so neither always follows the other.
        if turn % 2:
            timed_loop(plain_run, chunk, plain_seconds, turn)
        timed_loop(run, chunk, module_seconds, turn)
        if not turn % 2:
            timed_loop(plain_run, chunk, plain_seconds, turn)
    gc.collect()
    rss, blocks = rss_kib() - rss, sys.getallocatedblocks() - blocks
    return (statistics.median(chunk / seconds for seconds in module_seconds),
            statistics.median(chunk / seconds for seconds in plain_seconds),
            statistics.median(p / m for m, p in zip(module_seconds, plain_seconds)), rss, blocks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls per operation (default 1000000)")
    parser.add_argument("--rounds", type=int, default=20, help="interleaved rounds (default 20)")
    parser.add_argument("--only", action="append", metavar="TEXT",
                        help="measure only the operations whose name contains TEXT (repeatable)")
    options = parser.parse_args()

    for module in (lens_module, listing_module, env_module):
        print("{}: {} ({})".format(module.__name__, getattr(module, "__file__", "?"),
                                   type(module.__loader__).__name__))
    print("Python {}".format(sys.version.split()[0]))
    print("calls per operation: {:,} in {} interleaved rounds".format(options.calls, options.rounds))
    start_rss = rss_kib()
    print("RSS at start: {:,} KiB\n".format(start_rss))

    header = "{:<24} {:>14} {:>14} {:>7} {:>9} {:>9}".format(
        "operation", "module call/s", "python call/s", "ratio", "RSS +KiB", "blocks +")
    print(header)
    print("-" * len(header))
    ratios = {}
    for (name, run), (_, plain_run) in zip(operations(Lens, Listing, env_module),
                                            operations(PlainLens, PlainListing, PlainEnv)):
        if options.only and not any(text in name for text in options.only):
            continue
        module_rate, plain_rate, ratios[name], rss, blocks = compare(
            run, plain_run, options.calls, options.rounds)
        print("{:<24} {:>14,.0f} {:>14,.0f} {:>7.2f} {:>9,} {:>9,}".format(
            name, module_rate, plain_rate, ratios[name], rss, blocks), flush=True)

    # Not among the operations: what a property with a C getter costs at best.
    for name, run, plain_run in getter_floor():
        if options.only and not any(text in name for text in options.only):
            continue
        module_rate, plain_rate, ratio, rss, blocks = compare(run, plain_run, options.calls, options.rounds)
        print("{:<24} {:>14,.0f} {:>14,.0f} {:>7.2f} {:>9,} {:>9,}".format(
            name, module_rate, plain_rate, ratio, rss, blocks), flush=True)

    gc.collect()
    end_rss = rss_kib()
    print("\nmedian ratio: {:.2f}".format(statistics.median(ratios.values())))
    slower = ["{} {:.2f}".format(name, ratio) for name, ratio in ratios.items() if ratio < 1.0]
    print("below 1.0: {}".format(", ".join(slower) if slower else "none"))
    print("RSS at end: {:,} KiB ({:+,} KiB)".format(end_rss, end_rss - start_rss))


if __name__ == "__main__":
    main()
