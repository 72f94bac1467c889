"""The plain C++ core's own tests (tests/native/test_*.cpp), each built into a
binary with g++ under ThreadSanitizer and under AddressSanitizer with
UndefinedBehaviorSanitizer, and run; any sanitizer report fails the test.

A new file tests/native/test_<what>.cpp (including "check.hpp") is picked up
by itself. Set CXX to use another compiler. With TAVRO_NATIVE_TEST_CACHE set to
a folder (scripts/test.sh sets one), a binary is kept there under a hash of what
built it (the compiler, the flags and every file the source includes) and built
again only when one of them changes.
"""

import hashlib
import os
import shlex
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NATIVE = Path(__file__).resolve().parent / "native"
SOURCES = sorted(NATIVE.glob("test_*.cpp"))

SANITIZERS = {
    "thread": ["-fsanitize=thread"],
    "address+undefined": ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
}
# Every report ends the run with a failing status.
SANITIZER_ENV = {
    "TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1:exitcode=66",
    "ASAN_OPTIONS": "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:exitcode=66",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
}
REPORT_MARKS = ("Sanitizer", "runtime error:")
COMMON_FLAGS = ["-std=c++20", "-O1", "-g", "-fno-omit-frame-pointer", "-Wall", "-Wextra",
                "-pthread", f"-I{ROOT / 'src'}", f"-I{NATIVE}"]
LIBRARIES = ["-ljpeg", "-lpng", "-lz"]
BUILD_SECONDS = 300
RUN_SECONDS = 300  # a hang inside a test ends earlier, by the harness's watchdog

PROBE = """
#include <thread>
int main() { int value = 0; std::thread t([&] { value = 1; }); t.join(); return value - 1; }
"""


def compiler():
    return shlex.split(os.environ.get("CXX", "g++"))


def run_env(tmp):
    env = dict(os.environ, **SANITIZER_ENV)
    env["TMPDIR"] = str(tmp)
    return env


def build_key(source, flags):
    """A hash of what a build of ``source`` with ``flags`` comes from: the compiler's
    version, the command line, and the content of every file the source includes."""
    key = hashlib.sha256()
    for part in (*compiler(), *flags):
        key.update(part.encode() + b"\0")
    version = subprocess.run([*compiler(), "--version"], capture_output=True, timeout=60)
    key.update(version.stdout)
    listed = subprocess.run([*compiler(), *flags, "-M", str(source)], capture_output=True,
                            text=True, timeout=BUILD_SECONDS)
    if listed.returncode:
        return None  # the build itself says why
    try:
        # by content alone: the probe's source lies in another folder each session
        for name in listed.stdout.replace("\\\n", " ").split()[1:]:
            with open(name, "rb") as handle:
                key.update(hashlib.sha256(handle.read()).digest())
    except OSError:
        return None  # a name the list cannot hold (a blank in it): built each time
    return key.hexdigest()


def build(source, flags, binary, libraries=()):
    """Builds ``source`` into ``binary``: (binary, the compiler's CompletedProcess).

    With a cache folder, a binary built before from the same inputs is used as it
    is (the process then stands in with status 0), and a new one is kept there."""
    cache = os.environ.get("TAVRO_NATIVE_TEST_CACHE")
    command = [*compiler(), *flags, str(source), *libraries]
    key = build_key(source, [*flags, *libraries]) if cache else None
    if key is None:
        return binary, subprocess.run([*command, "-o", str(binary)], capture_output=True,
                                      text=True, timeout=BUILD_SECONDS)
    os.makedirs(cache, exist_ok=True)
    kept = os.path.join(cache, f"{binary.name}-{key[:24]}")
    if os.path.exists(kept):
        return kept, subprocess.CompletedProcess(command, 0, "", "")
    # built beside its final name and renamed: a run that stops halfway, or two
    # runs at once, never leave a partial binary under the final name
    handle, staged = tempfile.mkstemp(prefix=f".{binary.name}-", dir=cache)
    os.close(handle)
    built = subprocess.run([*command, "-o", staged], capture_output=True, text=True,
                           timeout=BUILD_SECONDS)
    if built.returncode:
        if os.path.exists(staged):
            os.unlink(staged)
        return binary, built
    os.replace(staged, kept)
    # the binaries of earlier sources are of no more use
    for name in os.listdir(cache):
        if name.startswith(f"{binary.name}-") and name != os.path.basename(kept):
            os.unlink(os.path.join(cache, name))
    return kept, built


def sanitizer_missing(sanitizer, tmp):
    """Why this compiler cannot build and run a program under the sanitizer, or None."""
    if not shutil.which(compiler()[0]):
        return f"no C++ compiler {compiler()[0]!r}"
    source = tmp / "probe.cpp"
    source.write_text(PROBE)
    binary, built = build(source, [*COMMON_FLAGS, *SANITIZERS[sanitizer]],
                          tmp / f"probe-{sanitizer.replace('+', '-')}")
    if built.returncode:
        return f"{compiler()[0]} cannot build with {sanitizer} sanitizing: {built.stderr.strip()[-300:]}"
    ran = subprocess.run([str(binary)], capture_output=True, text=True, env=run_env(tmp),
                         timeout=RUN_SECONDS)
    if ran.returncode:
        return f"the {sanitizer} sanitizer's runtime does not run here: {ran.stderr.strip()[-300:]}"
    return None


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every (source, sanitizer) binary, built and then run in parallel: {(source,
    sanitizer): (the build, the run)}, with a skip reason for a sanitizer where it
    cannot be."""
    tmp = tmp_path_factory.mktemp("native")
    missing = {sanitizer: sanitizer_missing(sanitizer, tmp) for sanitizer in SANITIZERS}

    def build_and_run(source, sanitizer):
        name = f"{source.stem}-{sanitizer.replace('+', '-')}"
        binary, built = build(source, [*COMMON_FLAGS, *SANITIZERS[sanitizer]], tmp / name,
                              LIBRARIES)
        used.add(os.path.basename(binary))
        if built.returncode:
            return built, None
        # a temporary folder of its own, as when the binaries ran one by one
        scratch = tmp / f"run-{name}"
        scratch.mkdir()
        try:
            return built, subprocess.run([str(binary)], capture_output=True, text=True,
                                         env=run_env(scratch), timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired as expired:
            return built, expired

    jobs = [(source, sanitizer) for source in SOURCES for sanitizer in SANITIZERS
            if not missing[sanitizer]]
    used = {f"probe-{sanitizer.replace('+', '-')}-" for sanitizer in SANITIZERS}
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        results = dict(zip(jobs, pool.map(lambda job: build_and_run(*job), jobs)))
    cache = os.environ.get("TAVRO_NATIVE_TEST_CACHE")
    if cache and os.path.isdir(cache):
        # the binaries of sources that are gone (a dot-name is another run's build)
        for name in os.listdir(cache):
            if not name.startswith((".", *used)):
                os.unlink(os.path.join(cache, name))
    return missing, results


@pytest.mark.parametrize("sanitizer", list(SANITIZERS))
@pytest.mark.parametrize("source", SOURCES or [None],
                         ids=[source.stem for source in SOURCES] or ["none"])
def test_core_under_sanitizer(runs, source, sanitizer):
    # an empty glob fails here rather than leaving nothing to run
    assert source is not None, f"no test_*.cpp in {NATIVE}"
    missing, results = runs
    if missing[sanitizer]:
        pytest.skip(missing[sanitizer])
    built, ran = results[source, sanitizer]
    assert built.returncode == 0, f"{source.name} does not build:\n{built.stderr}"
    if isinstance(ran, subprocess.TimeoutExpired):
        pytest.fail(f"{source.name} under {sanitizer} sanitizing did not end within "
                    f"{RUN_SECONDS} s")
    output = ran.stdout + ran.stderr
    print(ran.stdout)
    assert ran.returncode == 0, f"{source.name} under {sanitizer} sanitizing failed:\n{output}"
    reports = [mark for mark in REPORT_MARKS if mark in ran.stderr]
    assert not reports, f"{source.name} under {sanitizer} sanitizing reported:\n{ran.stderr}"
