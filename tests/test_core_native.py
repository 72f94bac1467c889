"""The plain C++ core's own tests (tests/native/test_*.cpp), each built into a
binary with g++ under ThreadSanitizer and under AddressSanitizer with
UndefinedBehaviorSanitizer, and run; any sanitizer report fails the test.

A new file tests/native/test_<what>.cpp (including "check.hpp") is picked up
by itself. Set CXX to use another compiler.
"""

import os
import shlex
import shutil
import subprocess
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


def sanitizer_missing(sanitizer, tmp):
    """Why this compiler cannot build and run a program under the sanitizer, or None."""
    if not shutil.which(compiler()[0]):
        return f"no C++ compiler {compiler()[0]!r}"
    source = tmp / "probe.cpp"
    source.write_text(PROBE)
    binary = tmp / f"probe-{sanitizer}"
    built = subprocess.run([*compiler(), *COMMON_FLAGS, *SANITIZERS[sanitizer], str(source),
                            "-o", str(binary)], capture_output=True, text=True,
                           timeout=BUILD_SECONDS)
    if built.returncode:
        return f"{compiler()[0]} cannot build with {sanitizer} sanitizing: {built.stderr.strip()[-300:]}"
    ran = subprocess.run([str(binary)], capture_output=True, text=True, env=run_env(tmp),
                         timeout=RUN_SECONDS)
    if ran.returncode:
        return f"the {sanitizer} sanitizer's runtime does not run here: {ran.stderr.strip()[-300:]}"
    return None


@pytest.fixture(scope="module")
def binaries(tmp_path_factory):
    """Every (source, sanitizer) binary, built in parallel; a skip reason where it cannot be."""
    tmp = tmp_path_factory.mktemp("native")
    missing = {sanitizer: sanitizer_missing(sanitizer, tmp) for sanitizer in SANITIZERS}

    def build(source, sanitizer):
        binary = tmp / f"{source.stem}-{sanitizer.replace('+', '-')}"
        built = subprocess.run([*compiler(), *COMMON_FLAGS, *SANITIZERS[sanitizer], str(source),
                                *LIBRARIES, "-o", str(binary)], capture_output=True, text=True,
                               timeout=BUILD_SECONDS)
        return binary, built

    jobs = [(source, sanitizer) for source in SOURCES for sanitizer in SANITIZERS
            if not missing[sanitizer]]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = dict(zip(jobs, pool.map(lambda job: build(*job), jobs)))
    return tmp, missing, results


def test_every_source_is_a_test_file():
    assert SOURCES, f"no test_*.cpp in {NATIVE}"


@pytest.mark.parametrize("sanitizer", list(SANITIZERS))
@pytest.mark.parametrize("source", SOURCES, ids=[source.stem for source in SOURCES])
def test_core_under_sanitizer(binaries, source, sanitizer):
    tmp, missing, results = binaries
    if missing[sanitizer]:
        pytest.skip(missing[sanitizer])
    binary, built = results[source, sanitizer]
    assert built.returncode == 0, f"{source.name} does not build:\n{built.stderr}"
    ran = subprocess.run([str(binary)], capture_output=True, text=True, env=run_env(tmp),
                         timeout=RUN_SECONDS)
    output = ran.stdout + ran.stderr
    print(ran.stdout)
    assert ran.returncode == 0, f"{source.name} under {sanitizer} sanitizing failed:\n{output}"
    reports = [mark for mark in REPORT_MARKS if mark in ran.stderr]
    assert not reports, f"{source.name} under {sanitizer} sanitizing reported:\n{ran.stderr}"
