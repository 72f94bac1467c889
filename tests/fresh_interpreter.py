"""Running code in a new interpreter that sees the same packages as the tests."""

import json
import subprocess
import sys
import textwrap

_IMPORT_PROBE = """
import json, sys, types
{setup}
outcome = None
try:
    import {module}
except ImportError as exc:
    outcome = type(exc).__name__
package = sys.modules.get({package!r})
print(json.dumps([outcome, {module!r} in sys.modules, hasattr(package, {name!r})]))
"""


def run_fresh(code):
    """Run `code` in a new interpreter; returns what it printed."""
    prelude = "import sys\nsys.path[:] = {!r}\n".format(sys.path)
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def assert_import_fails(module, setup):
    """After `setup`, importing `module` in a new interpreter raises ImportError
    and leaves no module behind, neither in sys.modules nor on its package."""
    package, _, name = module.rpartition(".")
    code = _IMPORT_PROBE.format(setup=setup, module=module, package=package, name=name)
    outcome, in_modules, on_package = json.loads(run_fresh(code))
    assert outcome is not None, "import succeeded"
    assert not in_modules
    assert not on_package


def public_names(namespace):
    """The names a module or class binds, in order, without the dunder ones."""
    return [name for name in vars(namespace) if not (name.startswith("__") and name.endswith("__"))]
