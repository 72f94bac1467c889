"""The behaviour every compiled module shares: its functions behave like Python
functions, its imports like import statements, its classes like class
statements. Checked through the real modules."""

import importlib.machinery
import inspect
import pydoc
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

from tavro.tracking.entities import lens, listing
from tavro.tracking.lite_extensions import authhooks
from tavro.tracking.tracking.context import runorigin
from tavro.tracking.utils import consolekit, env

MODULES = [lens, listing, authhooks, runorigin, consolekit, env]


def python_twin(source, name):
    """The same signature written in Python, to compare error wording with."""
    namespace = {}
    exec(textwrap.dedent(source), namespace)
    return namespace[name]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_modules_are_compiled_extensions(module):
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    assert module.__doc__ is None


class TestFunctionObjects:
    def test_metadata_is_writable_like_a_python_function(self):
        fn = authhooks.get_token
        saved = fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__
        try:
            fn.__name__, fn.__qualname__ = "renamed", "Outer.renamed"
            fn.__module__, fn.__doc__ = "elsewhere", "Now documented."
            assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (
                "renamed", "Outer.renamed", "elsewhere", "Now documented.")
            assert repr(fn).startswith("<function Outer.renamed at 0x")
            with pytest.raises(TypeError, match="__name__ must be set to a string object"):
                fn.__name__ = None
            with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
                fn.__qualname__ = 1
        finally:
            fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__ = saved

    def test_attributes_and_weak_references(self):
        fn = authhooks.get_username
        fn.marker = 1
        try:
            assert fn.__dict__ == {"marker": 1}
            assert weakref.ref(fn)() is fn
        finally:
            del fn.marker

    def test_binds_as_a_method_in_a_class_namespace(self):
        class Host:
            hook = authhooks.get_username

        host = Host()
        assert host.hook() is None                      # self is passed
        assert isinstance(host.hook, types.MethodType)
        assert host.hook.__self__ is host
        assert Host.hook is authhooks.get_username      # unbound on the class
        with pytest.raises(TypeError, match=r"^get_username\(\) takes 1 positional argument but 2 were given$"):
            host.hook(1)

    def test_works_inside_classmethod_and_property(self):
        class Host:
            owner = classmethod(authhooks.get_username)
            value = property(listing.Listing.path.fget)

        assert Host.owner() is None
        assert Host.__dict__["value"].__doc__ == "String path of the file or directory."
        host = Host()
        host._path = "p"
        assert host.value == "p"

    @pytest.mark.parametrize("fn, shown", [
        (lambda: listing.Listing.__init__, "(self, path, is_dir, file_size)"),
        (lambda: consolekit.eprint, "(*args, **kwargs)"),
        (lambda: authhooks.get_token, "()"),
    ])
    def test_signature_is_what_the_def_line_declares(self, fn, shown):
        assert str(inspect.signature(fn())) == shown

    def test_help_shows_name_parameters_and_docstring(self):
        text = pydoc.render_doc(listing.Listing.from_proto.__func__, renderer=pydoc.plaintext)
        assert "from_proto(cls, proto)" in text
        text = pydoc.render_doc(runorigin._get_user, renderer=pydoc.plaintext)
        assert "_get_user()" in text and "Get the current computer username." in text

    def test_not_instantiable_from_python(self):
        with pytest.raises(TypeError):
            type(authhooks.get_token)()


class TestArgumentBinding:
    """The interpreter's own TypeError wording, qualified name in front."""

    CASES = [
        # (compiled function, Python twin source, call arguments, keyword arguments)
        (lambda: listing.Listing.__init__,
         "class Listing:\n    def __init__(self, path, is_dir, file_size): pass",
         (object(), 1, 2, 3, 4), {}),
        (lambda: listing.Listing.__init__,
         "class Listing:\n    def __init__(self, path, is_dir, file_size): pass",
         (object(),), {}),
        (lambda: listing.Listing.__init__,
         "class Listing:\n    def __init__(self, path, is_dir, file_size): pass",
         (object(), 1), {"path": 2}),
        (lambda: listing.Listing.__init__,
         "class Listing:\n    def __init__(self, path, is_dir, file_size): pass",
         (object(), 1, 2, 3), {"size": 4}),
        (lambda: env.get_env,
         "def get_env(variable_name): pass", (), {}),
        (lambda: authhooks.get_token,
         "def get_token(): pass", (1,), {}),
        (lambda: authhooks.get_token,
         "def get_token(): pass", (1, 2), {}),
        (lambda: authhooks.get_token,
         "def get_token(): pass", (), {"x": 1}),
    ]

    @pytest.mark.parametrize("compiled, twin, args, kwargs", CASES)
    def test_type_error_wording_matches_python(self, compiled, twin, args, kwargs):
        fn = compiled()
        twin_fn = python_twin(twin, fn.__qualname__.split(".")[0])
        if "." in fn.__qualname__:
            twin_fn = getattr(twin_fn, fn.__name__)
        with pytest.raises(TypeError) as expected:
            twin_fn(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == str(expected.value)

    def test_error_uses_the_current_qualified_name(self):
        fn = authhooks.get_token
        fn.__qualname__ = "Server.get_token"
        try:
            with pytest.raises(TypeError, match=r"^Server\.get_token\(\) takes 0 positional"):
                fn(1)
        finally:
            fn.__qualname__ = "get_token"

    def test_keywords_and_positions_mix(self):
        item = listing.Listing("a", file_size=3, is_dir=False)
        assert (item.path, item.is_dir, item.file_size) == ("a", False, 3)

    def test_star_args_and_kwargs_collect_everything(self, capsys):
        consolekit.eprint(1, 2, sep="-", end="!\n")
        assert capsys.readouterr().err == "1-2!\n"


class TestModuleGlobals:
    def test_rebinding_a_module_attribute_changes_the_next_call(self, monkeypatch):
        monkeypatch.setattr(authhooks, "ACCESS_TOKEN", "rotated")
        assert authhooks.get_token() == "rotated"

    def test_a_missing_global_is_a_name_error(self):
        result = run_isolated("""
            from tavro.tracking.lite_extensions import authhooks
            del authhooks.ACCESS_TOKEN
            try:
                authhooks.get_token()
            except NameError as error:
                print(error)
        """)
        assert result.stdout.strip() == "name 'ACCESS_TOKEN' is not defined", result.stderr

    def test_builtins_are_found_after_the_module_namespace(self, monkeypatch):
        printed = []
        monkeypatch.setattr(consolekit, "print", lambda *a, **k: printed.append(a), raising=False)
        consolekit.eprint("x")
        assert printed == [("x",)]


class TestExceptions:
    def test_python_exceptions_pass_through_unchanged(self, monkeypatch):
        error = LookupError("from the message class")

        def failing():
            raise error

        monkeypatch.setattr(listing, "ProtoListing", failing)
        with pytest.raises(LookupError) as raised:
            listing.Listing("p", False, 1).to_proto()
        assert raised.value is error

    def test_recursion_is_bounded(self, monkeypatch):
        monkeypatch.setattr(runorigin, "_get_main_file", runorigin._get_source_name)
        with pytest.raises(RecursionError):
            runorigin._get_source_name()


class TestReferences:
    def test_calls_keep_reference_counts_flat(self):
        path, size = object(), object()
        before = sys.getrefcount(path), sys.getrefcount(size)
        for _ in range(10_000):
            entity = listing.Listing(path, False, size)
            entity == entity
            listing.Listing.from_proto(entity)
            authhooks.get_username(path)
        del entity
        assert (sys.getrefcount(path), sys.getrefcount(size)) == before

    def test_errors_keep_reference_counts_flat(self):
        name = "TAVRO_SURELY_UNSET_VARIABLE"
        marker = object()
        before = sys.getrefcount(marker)
        for _ in range(1_000):
            with pytest.raises(TypeError):
                listing.Listing(marker, marker, marker, marker)
            with pytest.raises(Exception):
                env.get_env(name)
        assert sys.getrefcount(marker) == before


def run_isolated(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, cwd="/")


class TestImports:
    def test_missing_name_wording_matches_a_from_import(self):
        result = run_isolated("""
            import sys, types
            stub = types.ModuleType("tavro.tracking.exceptions")
            sys.modules["tavro.tracking.exceptions"] = stub
            try:
                from tavro.tracking.exceptions import RunlogliteException
            except ImportError as error:
                expected = error
            try:
                import tavro.tracking.utils.env
            except ImportError as error:
                got = error
            assert str(got) == str(expected), (str(got), str(expected))
            assert got.name == expected.name and got.path == expected.path
            assert "tavro.tracking.utils.env" not in sys.modules
            print("ok")
        """)
        assert result.stdout.strip() == "ok", result.stderr

    def test_from_import_loads_a_submodule(self):
        result = run_isolated("""
            import sys
            from tavro.tracking.entities import lens
            assert "tavro.tracking.protos.service_lite_pb2" in sys.modules
            assert lens.service_lite_pb2 is sys.modules["tavro.tracking.protos.service_lite_pb2"]
            print("ok")
        """)
        assert result.stdout.strip() == "ok", result.stderr

    def test_a_failed_body_leaves_no_module_and_can_be_retried(self):
        result = run_isolated("""
            import sys
            sys.modules["tavro.tracking.protos.service_lite_pb2"] = None
            try:
                import tavro.tracking.entities.listing
            except ImportError:
                pass
            else:
                raise SystemExit("imported")
            assert "tavro.tracking.entities.listing" not in sys.modules
            del sys.modules["tavro.tracking.protos.service_lite_pb2"]
            import tavro.tracking.entities.listing as listing
            assert listing.Listing("a", False, 1).to_proto().file_size == 1
            print("ok")
        """)
        assert result.stdout.strip() == "ok", result.stderr
