"""The behaviour every compiled module shares: its functions behave like Python
functions, its imports like import statements, its classes like class
statements. Checked through the real modules."""

import builtins
import concurrent.futures
import copy
import gc
import getpass
import importlib.machinery
import inspect
import json
import logging
import multiprocessing
import os
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import types
import weakref

import pytest
from PIL import Image

from tavro.data_feeder import engine, shardsmith
from tavro.models.classification import headbuilder
from tavro.tracking.entities import SourceType, lens, listing
from tavro.tracking.entities._runlog_object import _RunlogObject
from tavro.tracking.exceptions import RunlogliteException
from tavro.tracking.lite_extensions import authhooks
from tavro.tracking.protos import quendra_pb2, service_lite_pb2
from tavro.tracking.tracking.context import runorigin
from tavro.tracking.tracking.context.abstract_context import RunContextProvider
from tavro.tracking.utils import consolekit, env, runlog_tags

MODULES = [lens, listing, authhooks, runorigin, consolekit, env]
ALL_MODULES = MODULES + [headbuilder, shardsmith, engine]


def is_native_function(value):
    # Each module library carries its own copy of the function type.
    return type(value).__name__ == "native_function"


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


# Each module's names in the order its body binds them (the order is part of
# each module's interface; the hooks module fixes none), with what the imported
# ones are: (module, names, {name: the object, or "==" and a value}, a name the
# module must bind its object under alone)
BOUND = [
    (lens, ["service_lite_pb2", "Lens"], {"service_lite_pb2": service_lite_pb2}, None),
    (listing, ["_RunlogObject", "ProtoListing", "Listing"],
     {"_RunlogObject": _RunlogObject, "ProtoListing": service_lite_pb2.Listing}, "ProtoListing"),
    (runorigin, ["sys", "getpass", "RunContextProvider", "SourceType", "RUNLOG_USER",
                 "RUNLOG_SOURCE_TYPE", "RUNLOG_SOURCE_NAME", "_DEFAULT_USER", "_get_user",
                 "_get_main_file", "_get_source_name", "_get_source_type", "DefaultRunContext"],
     {"sys": sys, "getpass": getpass, "RunContextProvider": RunContextProvider,
      "SourceType": SourceType, "RUNLOG_USER": runlog_tags.RUNLOG_USER,
      "RUNLOG_SOURCE_TYPE": runlog_tags.RUNLOG_SOURCE_TYPE,
      "RUNLOG_SOURCE_NAME": runlog_tags.RUNLOG_SOURCE_NAME, "_DEFAULT_USER": ("==", "unknown")},
     None),
    (consolekit, ["sys", "logging", "LOGGING_LINE_FORMAT", "LOGGING_DATETIME_FORMAT",
                  "_configure_runlog_loggers", "eprint"], {"sys": sys, "logging": logging}, None),
    (env, ["os", "RunlogliteException", "INVALID_PARAMETER_VALUE", "get_env", "unset_variable"],
     {"os": os, "RunlogliteException": RunlogliteException,
      "INVALID_PARAMETER_VALUE": ("==", quendra_pb2.INVALID_PARAMETER_VALUE)}, None),
]


@pytest.fixture(scope="module")
def names_at_import():
    """{module name: the names it binds}, as a new interpreter imports them (the
    tests here rebind module attributes, which would move them to the end)."""
    done = run_isolated(f"""
        import importlib, json
        print(json.dumps({{name: [bound for bound in vars(importlib.import_module(name))
                                 if not (bound.startswith("__") and bound.endswith("__"))]
                          for name in {[module.__name__ for module, *_ in BOUND]!r}}}))
    """)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("module, names, values, alone", BOUND, ids=lambda v: getattr(v, "__name__", None))
def test_module_binds_its_names_in_order(names_at_import, module, names, values, alone):
    assert names_at_import[module.__name__] == names
    for name, value in values.items():
        if isinstance(value, tuple):
            assert getattr(module, name) == value[1], name
        else:
            assert getattr(module, name) is value, name
    if alone:
        assert [name for name, value in vars(module).items() if value is values[alone]] == [alone]


# Every compiled function's names and docstring as its module's interface gives
# them: (the function, its module, its qualified name, its docstring)
FUNCTIONS = [
    *[(lambda name=name: getattr(authhooks, name), authhooks, name, None)
      for name in ["get_username", "get_token", "get_invalid_token"]],
    *[(lambda name=name: getattr(consolekit, name), consolekit, name, None)
      for name in ["_configure_runlog_loggers", "eprint"]],
    *[(lambda name=name: getattr(env, name), env, name, None)
      for name in ["get_env", "unset_variable"]],
    *[(lambda name=name: getattr(lens.Lens, name), lens, "Lens." + name, None)
      for name in ["from_string", "to_string", "to_proto", "from_proto"]],
    (lambda: vars(listing.Listing)["__init__"], listing, "Listing.__init__", None),
    (lambda: vars(listing.Listing)["__eq__"], listing, "Listing.__eq__", None),
    (lambda: listing.Listing.path.fget, listing, "Listing.path",
     "String path of the file or directory."),
    (lambda: listing.Listing.is_dir.fget, listing, "Listing.is_dir",
     "Whether the Listing corresponds to a directory."),
    (lambda: listing.Listing.file_size.fget, listing, "Listing.file_size",
     "Size of the file or directory. If the Listing is a directory, returns None."),
    (lambda: vars(listing.Listing)["to_proto"], listing, "Listing.to_proto", None),
    (lambda: listing.Listing.from_proto, listing, "Listing.from_proto", None),
    (lambda: runorigin._get_user, runorigin, "_get_user", "Get the current computer username."),
    *[(lambda name=name: getattr(runorigin, name), runorigin, name, None)
      for name in ["_get_main_file", "_get_source_name", "_get_source_type"]],
    *[(lambda name=name: vars(runorigin.DefaultRunContext)[name], runorigin,
       "DefaultRunContext." + name, None) for name in ["in_context", "tags"]],
]


@pytest.mark.parametrize("function, module, qualname, doc", FUNCTIONS,
                         ids=[case[2] for case in FUNCTIONS])
def test_function_names_and_docstrings(function, module, qualname, doc):
    function = function()
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__module__ == module.__name__
    assert function.__doc__ == doc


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
        (lambda: engine.convert,
         "(meta_json, dataset_csv, out_path, *, workers=None, num_shards=4, progress=None, "
         "jpeg_quality=75, memory_budget=1073741824, max_image_pixels=536870911, shuffle_seed=None, "
         "report_rows=True, on_total=None, follow_outside_links=False, max_image_bytes=2146435072, "
         "max_jpeg_scans=500)"),
        (lambda: engine.read_rows, "(meta_json, dataset_csv, *, shuffle_seed=None)"),
        (lambda: engine.stage_rows,
         "(meta_json, dataset_csv, write, block_size=1000, *, shuffle_seed=None)"),
        (lambda: engine.convert_block,
         "(meta_info, rows, num_shards=4, *, workers=None, jpeg_quality=75, memory_budget=1073741824, "
         "max_image_pixels=536870911, follow_outside_links=False, max_image_bytes=2146435072, "
         "max_jpeg_scans=500)"),
    ])
    def test_signature_is_what_the_def_line_declares(self, fn, shown):
        assert str(inspect.signature(fn())) == shown

    def test_help_shows_name_parameters_and_docstring(self):
        text = pydoc.render_doc(listing.Listing.from_proto.__func__, renderer=pydoc.plaintext)
        assert "from_proto(cls, proto)" in text
        text = pydoc.render_doc(runorigin._get_user, renderer=pydoc.plaintext)
        assert "_get_user()" in text and "Get the current computer username." in text
        text = pydoc.render_doc(engine.convert_block, renderer=pydoc.plaintext)
        # newer pydoc puts a long signature one parameter a line
        flat = re.sub(r",\)", ")", re.sub(r"\s+", "", text))
        assert ("convert_block(meta_info,rows,num_shards=4,*,workers=None,jpeg_quality=75,"
                "memory_budget=1073741824,max_image_pixels=536870911,follow_outside_links=False,"
                "max_image_bytes=2146435072,max_jpeg_scans=500)Convertrows") in flat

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


class TestKeywordOnlyParameters:
    """Parameters after a bare * bind as in a Python def with the same line."""

    TWINS = {
        "convert": "def convert(meta_json, dataset_csv, out_path, *, workers=None, num_shards=4,"
                   " progress=None):\n    return num_shards",
        "convert_block": "def convert_block(meta_info, rows, num_shards=4, *, workers=None):\n"
                         "    return num_shards",
    }

    @pytest.mark.parametrize("name, args, kwargs", [
        ("convert", ("m", "c", "o", 3), {}),
        ("convert", ("m", "c", "o", 3, 4), {}),
        ("convert", ("m", "c", "o", 3), {"workers": 1}),
        ("convert", ("m", "c", "o", 3, 4), {"workers": 1, "progress": print}),
        ("convert", ("m", "c", "o", 3), {"out_path": "p"}),
        ("convert", ("m",), {"workers": 1}),
        ("convert", ("m", "c", "o"), {"threads": 3}),
        ("convert", (), {"workers": 1, "num_shards": 2}),
        ("convert_block", ({}, []), {"rows": []}),
        ("convert_block", ({}, [], 2, 1), {}),
        ("convert_block", ({}, [], 2), {"num_shards": 2}),
        ("convert_block", ({},), {"num_shards": 2}),
        ("convert_block", ({}, []), {"threads": 2}),
    ])
    def test_type_error_wording_matches_python(self, name, args, kwargs):
        with pytest.raises(TypeError) as expected:
            python_twin(self.TWINS[name], name)(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            getattr(engine, name)(*args, **kwargs)
        assert str(got.value) == str(expected.value)

    @pytest.fixture
    def block(self, tmp_path):
        # One training row whose image is absent: it is dropped, but its shard
        # and statistics outputs are named, and the shard name holds num_shards.
        return {"dataset_path": str(tmp_path), "class_names": ["cat"]}, [(0, "cat", "absent.jpg", True)]

    @pytest.mark.parametrize("how", [
        lambda meta, rows: ((meta, rows), {}),
        lambda meta, rows: ((meta, rows), {"num_shards": 3}),
        lambda meta, rows: ((meta,), {"num_shards": 7, "rows": rows}),
        lambda meta, rows: ((meta, rows, 5), {"workers": 2}),
        lambda meta, rows: ((), {"rows": rows, "num_shards": 2, "meta_info": meta}),
    ], ids=["default", "keyword", "mixed", "positional", "all-keywords"])
    def test_bound_values_match_python(self, block, how):
        args, kwargs = how(*block)
        num_shards = python_twin(self.TWINS["convert_block"], "convert_block")(*args, **kwargs)
        outputs, dropped = engine.convert_block(*args, **kwargs)
        assert sorted(outputs) == [f"statistics{os.sep}cat.tfrecord",
                                   f"train-00001-of-{num_shards:05d}.tfrecord"]
        assert [outcome[0] for outcome in dropped] == [0]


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
            with pytest.raises(TypeError):
                engine.convert_block(marker, marker, marker, num_shards=marker)
            with pytest.raises(TypeError):
                engine.convert(marker, marker, workers=marker)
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


def module_functions_and_methods():
    """(qualified name, object) of every function and method the compiled modules
    define, found by walking their namespaces and their classes' namespaces."""
    found = []
    for module in ALL_MODULES:
        for name, value in vars(module).items():
            if is_native_function(value) and value.__module__ == module.__name__:
                found.append((module.__name__ + "." + value.__qualname__, value))
            if isinstance(value, type) and value.__module__ == module.__name__:
                for member, raw in vars(value).items():
                    if is_native_function(raw) or isinstance(raw, classmethod):
                        found.append((module.__name__ + "." + name + "." + member,
                                      getattr(value, member)))
    return found


FUNCTIONS = module_functions_and_methods()


class TestPickling:
    """Functions are pickled and copied by reference, as Python functions are."""

    def test_every_function_of_the_compiled_modules_is_covered(self):
        names = {name for name, _ in FUNCTIONS}
        assert {
            "tavro.data_feeder.shardsmith.create_tfrecords",
            "tavro.data_feeder.engine.convert",
            "tavro.data_feeder.engine.convert_block",
            "tavro.data_feeder.engine.read_rows",
            "tavro.models.classification.headbuilder.densely_connected_head",
            "tavro.tracking.entities.lens.Lens.from_proto",
            "tavro.tracking.entities.listing.Listing.__init__",
            "tavro.tracking.entities.listing.Listing.from_proto",
            "tavro.tracking.lite_extensions.authhooks.get_token",
            "tavro.tracking.tracking.context.runorigin.DefaultRunContext.tags",
            "tavro.tracking.utils.consolekit.eprint",
            "tavro.tracking.utils.env.get_env",
        } <= names
        for module in ALL_MODULES:
            assert any(name.startswith(module.__name__ + ".") for name in names), module

    @pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
    @pytest.mark.parametrize("name, fn", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
    def test_round_trip_gives_the_same_function(self, name, fn, protocol):
        restored = pickle.loads(pickle.dumps(fn, protocol))
        if isinstance(fn, types.MethodType):  # a classmethod, bound anew on each access
            assert restored == fn and restored.__func__ is fn.__func__
        else:
            assert restored is fn

    @pytest.mark.parametrize("name, fn", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
    def test_copies_are_the_function_itself(self, name, fn):
        if isinstance(fn, types.MethodType):
            fn = fn.__func__
        assert copy.copy(fn) is fn
        assert copy.deepcopy({"hook": [fn]})["hook"][0] is fn

    def test_local_function_is_refused_like_a_python_one(self):
        def twin():
            pass

        fn = authhooks.get_token
        twin.__module__ = fn.__module__
        twin.__qualname__ = "serve.<locals>.get_token"
        with pytest.raises(Exception) as expected:
            pickle.dumps(twin)
        fn.__qualname__ = "serve.<locals>.get_token"
        try:
            with pytest.raises(Exception) as got:
                pickle.dumps(fn)
        finally:
            fn.__qualname__ = "get_token"
        without_address = lambda error: re.sub(r"0x[0-9a-f]+", "", str(error))  # noqa: E731
        assert type(got.value) is type(expected.value)
        assert without_address(got.value) == without_address(expected.value)
        assert "local" in str(got.value)

    def test_a_process_pool_runs_a_module_function(self, monkeypatch):
        monkeypatch.setenv("TAVRO_POOL_VARIABLE", "from the parent")
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            assert pool.submit(env.get_env, "TAVRO_POOL_VARIABLE").result() == "from the parent"


class TestCachedLookups:
    """Every rebinding is seen, however often the name was read before."""

    @pytest.fixture(autouse=True)
    def warm(self):
        # Fill the caches before anything is changed.
        for _ in range(3):
            authhooks.get_token()
            lens.Lens.to_proto(lens.Lens.ALL)
            lens.Lens.from_proto(service_lite_pb2.ALL)
            env.unset_variable("TAVRO_SURELY_UNSET_VARIABLE")
            with pytest.raises(ValueError):
                lens.Lens.to_proto(0)

    def test_a_rebound_global(self, monkeypatch):
        monkeypatch.setattr(authhooks, "ACCESS_TOKEN", "rotated")
        assert authhooks.get_token() == "rotated"
        monkeypatch.undo()
        assert authhooks.get_token() == "pebblecrown"

    def test_an_unrelated_global_leaves_the_value_right(self, monkeypatch):
        monkeypatch.setattr(authhooks, "UNRELATED", 1, raising=False)
        assert authhooks.get_token() == "pebblecrown"

    def test_a_patched_attribute_of_an_imported_module(self, monkeypatch):
        monkeypatch.setattr(service_lite_pb2, "ALL", "patched")
        assert lens.Lens.to_proto(lens.Lens.ALL) == "patched"
        assert lens.Lens.from_proto("patched") == lens.Lens.ALL
        monkeypatch.undo()
        assert lens.Lens.to_proto(lens.Lens.ALL) == service_lite_pb2.ALL

    def test_a_replaced_mapping_of_an_imported_module(self, monkeypatch):
        monkeypatch.setattr(os, "environ", {"ONLY_HERE": "yes"})
        assert env.get_env("ONLY_HERE") == "yes"
        env.unset_variable("ONLY_HERE")
        assert os.environ == {}

    def test_a_rebound_imported_module(self, monkeypatch):
        monkeypatch.setattr(lens, "service_lite_pb2", types.SimpleNamespace(
            ACTIVE_ONLY=11, DELETED_ONLY=12, ALL=13))
        assert lens.Lens.to_proto(lens.Lens.ALL) == 13

    def test_a_builtin_shadowed_by_a_module_global(self, monkeypatch):
        class Shadow(Exception):
            pass

        monkeypatch.setattr(lens, "Exception", Shadow, raising=False)
        with pytest.raises(Shadow):
            lens.Lens.from_string("bogus")
        monkeypatch.undo()
        with pytest.raises(Exception) as raised:
            lens.Lens.from_string("bogus")
        assert type(raised.value) is Exception

    def test_a_replaced_builtin(self, monkeypatch):
        class Replaced(ValueError):
            pass

        monkeypatch.setattr(builtins, "ValueError", Replaced)
        with pytest.raises(Replaced):
            lens.Lens.to_proto(0)

    def test_a_patched_class_attribute_and_a_subclass(self, monkeypatch):
        class Narrow(lens.Lens):
            ALL = 9

        assert Narrow.to_proto(9) == service_lite_pb2.ALL
        assert lens.Lens.to_proto(3) == service_lite_pb2.ALL
        monkeypatch.setattr(lens.Lens, "ACTIVE_ONLY", 7)
        assert lens.Lens.to_proto(7) == service_lite_pb2.ACTIVE_ONLY
        assert Narrow.to_proto(7) == service_lite_pb2.ACTIVE_ONLY  # through the base
        Narrow.ALL = 10
        assert Narrow.to_proto(10) == service_lite_pb2.ALL
        with pytest.raises(ValueError):
            Narrow.to_proto(9)

    def test_a_class_attribute_replaced_by_a_descriptor(self, monkeypatch):
        monkeypatch.setattr(lens.Lens, "ALL", classmethod(lambda cls: "bound"))
        with pytest.raises(ValueError):
            lens.Lens.to_proto(3)


INTS = [0, 1, -1, 2, -2, 2**30 - 1, 2**30, -(2**30), 2**63, -(2**63) - 1, 10**30, True, 1.0]


class TestIntEquality:
    """Ints compare as `==` compares them, of any size and sign, bools included."""

    @pytest.mark.parametrize("stored", INTS, ids=repr)
    def test_lens_matches_like_python(self, stored, monkeypatch):
        monkeypatch.setattr(lens.Lens, "ACTIVE_ONLY", stored)
        for given in INTS:
            expected = service_lite_pb2.ACTIVE_ONLY if given == stored else None
            try:
                got = lens.Lens.to_proto(given)
            except ValueError:
                got = None
            if given in (2, 3) and expected is None:
                continue  # matched by a later member
            assert got == expected, (stored, given)


class TestConstruction:
    """A class with a native __init__ is called the way type.__call__ calls it."""

    @pytest.mark.parametrize("args, kwargs", [
        (("p", False, 1), {}),
        (("p",), {"file_size": 1, "is_dir": False}),
        ((), {"path": "p", "is_dir": False, "file_size": 1}),
    ])
    def test_positional_keyword_and_unpacked_calls(self, args, kwargs):
        for made in (listing.Listing(*args, **kwargs),
                     listing.Listing.__call__(*args, **kwargs),
                     type.__call__(listing.Listing, *args, **kwargs)):
            assert (made.path, made.is_dir, made.file_size) == ("p", False, 1)

    def test_argument_errors_word_the_class_call_like_python(self):
        Listing = python_twin(
            "class Listing:\n    def __init__(self, path, is_dir, file_size): pass", "Listing")
        for args in [("p",), ("p", 1, 2, 3)]:
            with pytest.raises(TypeError) as expected:
                Listing(*args)
            with pytest.raises(TypeError) as got:
                listing.Listing(*args)
            assert str(got.value) == str(expected.value)

    def test_subclasses_with_and_without_their_own_init(self):
        class Inherits(listing.Listing):
            pass

        class Own(listing.Listing):
            def __init__(self, path):
                super().__init__(path, True, None)

        assert type(Inherits("p", False, 1)) is Inherits
        assert Inherits("p", False, 1).file_size == 1
        assert (Own("d").path, Own("d").is_dir) == ("d", True)

    def test_a_replaced_init_is_used(self, monkeypatch):
        monkeypatch.setattr(listing.Listing, "__init__", lambda self, *a: setattr(self, "_path", a))
        assert listing.Listing(1, 2).path == (1, 2)
        monkeypatch.undo()
        assert listing.Listing("p", False, 1).path == "p"

    def test_a_replaced_new_is_used(self):
        # In a fresh interpreter: once set, a class's __new__ slot stays the
        # generic one even after the attribute is deleted again.
        result = run_isolated("""
            from tavro.tracking.entities.listing import Listing
            made = []

            def new(cls, *args):
                made.append(args)
                return object.__new__(cls)

            Listing.__new__ = new
            assert Listing("p", False, 1).path == "p"
            assert made == [("p", False, 1)]
            print("ok")
        """)
        assert result.stdout.strip() == "ok", result.stderr

    def test_init_returning_a_value_is_a_type_error(self, monkeypatch):
        Twin = python_twin("class Twin:\n    def __init__(self, other): return False", "Twin")
        with pytest.raises(TypeError) as expected:
            Twin("other")
        # A native function that returns something, as __init__.
        monkeypatch.setattr(listing.Listing, "__init__", listing.Listing.__eq__)
        with pytest.raises(TypeError) as got:
            listing.Listing("other")
        assert str(got.value) == str(expected.value)


def tiny_jpeg(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (4, 3), (200, 10, 10)).save(path, format="JPEG")


class TestCollector:
    """What a function holds is visible to the collector, so cycles through it are freed."""

    def test_module_function_shows_its_namespace(self):
        assert vars(env) in gc.get_referents(env.get_env)

    def test_cycle_through_a_captured_object_is_collected(self, tmp_path, monkeypatch):
        tiny_jpeg(tmp_path / "images" / "cat" / "a.jpg")
        (tmp_path / "meta.json").write_text(json.dumps(
            {"dataset_path": str(tmp_path / "images"), "class_names": ["cat"]}))
        (tmp_path / "dataset.csv").write_text("annotation_name,image_name,train_only\ncat,a.jpg,True\n")
        (tmp_path / "out").mkdir()
        monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(tmp_path / "temp.jpg"))

        class Labels(dict):
            pass

        held = {}

        def get_label_dict(names):
            held["labels"] = Labels({name: i for i, name in enumerate(sorted(names))})
            return held["labels"]

        class Pool(concurrent.futures.ThreadPoolExecutor):
            def submit(self, fn, *args, **kwargs):
                # The captured call state holds the labels; the labels now hold
                # the function that captured them.
                held["labels"].row_function = fn
                held["row_function"] = weakref.ref(fn)
                return super().submit(fn, *args, **kwargs)

        monkeypatch.setattr(shardsmith, "get_label_dict", get_label_dict)
        monkeypatch.setattr(shardsmith, "concurrent", types.SimpleNamespace(futures=types.SimpleNamespace(
            ThreadPoolExecutor=Pool, wait=concurrent.futures.wait)))
        shardsmith.create_tfrecords(str(tmp_path / "meta.json"), str(tmp_path / "dataset.csv"),
                                    str(tmp_path / "out"))
        labels = weakref.ref(held.pop("labels"))
        row_function = held.pop("row_function")
        with pytest.raises(Exception, match="local"):
            pickle.dumps(row_function())
        assert labels() is not None and row_function() is not None  # kept alive by the cycle
        gc.collect()
        assert labels() is None and row_function() is None


class TestReentrancy:
    """Python code that runs in the middle of a call (a finalizer the collector
    starts, an __eq__ or __hash__ the call invokes) rebinds what the call reads:
    every fast path and cache sees the change, as Python code does, and
    nothing the rebinding freed is used. Each case runs in a fresh interpreter,
    so that a crash fails the test instead of the run."""

    def run_case(self, *parts):
        result = run_isolated("".join(textwrap.dedent(part) for part in parts))
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()

    # Cyclic garbage whose finalizer runs `action` when the collector frees it;
    # with a threshold of 1, the next allocation of a tracked object collects.
    FINALIZER = """
        import gc

        class Finalizer:
            def __init__(self, action):
                self.action, self.cycle = action, self

            def __del__(self):
                self.action()

        def during_next_allocation(action):
            Finalizer(action)
            gc.set_threshold(1)
    """

    TWIN = """
            from tavro.tracking.entities.listing import Listing

            class Twin:
                def __init__(self, path, is_dir, file_size):
                    self._path, self._is_dir, self._bytes = path, is_dir, file_size
    """

    def test_init_rebound_while_the_instance_is_allocated(self):
        out = {cls: self.init_rebound(cls) for cls in ("Listing", "Twin")}
        assert out["Listing"] == out["Twin"]
        if sys.version_info < (3, 12):
            # The collector runs inside the allocation; type.__call__ looks
            # __init__ up after __new__, so the replacement runs.
            assert out["Listing"] == "[('p', False, 1)] {}"

    def init_rebound(self, cls):
        return self.run_case(self.FINALIZER, self.TWIN, f"""

            seen = []

            def rebind():
                def replacement(self, *args):
                    seen.append(args)
                {cls}.__init__ = replacement  # the old __init__ is freed here

            during_next_allocation(rebind)
            made = {cls}("p", False, 1)
            gc.set_threshold(700)
            print(seen, vars(made))
        """)

    @pytest.mark.parametrize("cls", ["Listing", "Twin"])
    def test_new_rebound_while_an_instance_is_allocated(self, cls):
        out = self.run_case(self.FINALIZER, self.TWIN, f"""
            made = []

            def new(cls, *args):
                made.append(args)
                return object.__new__(cls)

            def rebind():
                {cls}.__new__ = new

            during_next_allocation(rebind)
            first = {cls}("p", False, 1)
            gc.set_threshold(700)
            second = {cls}("q", True, None)
            print(first._path, second._path, made)
        """)
        assert out == "p q [('q', True, None)]"

    def test_global_rebound_by_the_call_it_is_read_in(self):
        out = self.run_case("""
            import types
            from tavro.tracking.utils import env

            class Environ(dict):
                def __contains__(self, key):
                    # The old namespace and its mapping are freed here.
                    env.os = types.SimpleNamespace(environ={"NAME": "after"})
                    return True

            for _ in range(3):  # the cache is filled before the rebinding
                env.os = types.SimpleNamespace(environ=Environ(NAME="before"))
                print(env.get_env("NAME"))
        """)
        assert out.split() == ["after"] * 3

    def test_module_attribute_rebound_by_a_comparison(self):
        out = self.run_case("""
            import types
            from tavro.tracking.entities import lens

            def fresh(tag):  # made at run time, so that no constant keeps it
                return "".join([tag] * 50)

            proto = types.ModuleType("proto")
            proto.ACTIVE_ONLY, proto.DELETED_ONLY, proto.ALL = fresh("a"), fresh("d"), fresh("l")
            lens.service_lite_pb2 = proto

            class Probe:
                def __eq__(self, other):
                    # Frees the value the first comparison read.
                    proto.ACTIVE_ONLY = proto.DELETED_ONLY = fresh("x")
                    return other == fresh("x")

            for _ in range(3):
                lens.Lens.from_proto(fresh("l"))
            print(lens.Lens.from_proto(Probe()))
        """)
        assert out == "2"

    @pytest.mark.parametrize("method, probe", [
        # from_string reads the map again after the membership test.
        ("from_string", "Key('active_only')"),
        ("to_proto", "Probe()"),
    ])
    def test_class_attribute_rebound_by_a_comparison(self, method, probe):
        out = self.run_case(f"""
            from tavro.tracking.entities.lens import Lens
            from tavro.tracking.protos import service_lite_pb2

            class Key(str):
                def __hash__(self):
                    # Frees the map the membership test is reading.
                    Lens._STRING_TO_VIEW = {{"active_only": "rebound"}}
                    return str.__hash__(self)

            class Probe:
                def __eq__(self, other):
                    Lens.DELETED_ONLY = int("1" + "0" * 30)  # frees the old value
                    return other == int("1" + "0" * 30)

            for _ in range(3):
                Lens.from_string("all"), Lens.to_proto(3)
            print(repr(Lens.{method}({probe})))
        """)
        assert out == {"from_string": "'rebound'", "to_proto": "2"}[method]


# A line per module that uses it, run after its import.
USES = {
    "tavro.tracking.entities.lens": "assert lens.Lens.from_string('all') == 3",
    "tavro.tracking.entities.listing": "assert listing.Listing('p', False, 1).path == 'p'",
    "tavro.tracking.lite_extensions.authhooks": "assert authhooks.get_token() == 'pebblecrown'",
    "tavro.tracking.tracking.context.runorigin": "assert runorigin.DefaultRunContext().in_context()",
    "tavro.tracking.utils.consolekit": "consolekit.eprint('from a subinterpreter')",
    "tavro.tracking.utils.env": "env.unset_variable('TAVRO_SURELY_UNSET_VARIABLE')",
    "tavro.models.classification.headbuilder": "assert headbuilder.densely_connected_head",
    "tavro.data_feeder.shardsmith": "assert shardsmith.create_tfrecords",
    "tavro.data_feeder.engine": "assert engine.convert",
}

# Modules that import NumPy, which refuses a second interpreter in the process.
NEEDS_NUMPY = {"tavro.models.classification.headbuilder", "tavro.data_feeder.shardsmith"}

SUBINTERPRETER_PROBE = """
import json, sys

def run(code, own_gil):
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        interpreter = interpreters.create(interpreters.new_config("isolated" if own_gil else "legacy"))
        try:
            failure = interpreters.run_string(interpreter, code)
            return None if failure is None else [failure.type.__name__, failure.msg]
        finally:
            interpreters.destroy(interpreter)
    import _xxsubinterpreters as interpreters
    interpreter = interpreters.create(isolated=own_gil)
    try:
        interpreters.run_string(interpreter, code)
        return None
    except interpreters.RunFailedError as failure:
        kind, _, message = str(failure).partition(": ")
        return [kind.split("'")[1].rpartition(".")[2], message]
    finally:
        interpreters.destroy(interpreter)

code = "import sys\\nsys.path[:] = {path!r}\\nimport {module}\\nfrom {package} import {name}\\n{use}\\n"
print(json.dumps({{"shared": run(code, False), "own": run(code, True)}}))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters declare their GIL from 3.12 on")
class TestSubinterpreters:
    """Each module keeps its state in the module object, so a subinterpreter
    that shares the main GIL imports and uses its own copy; one with a GIL of
    its own is refused by the interpreter itself, as the modules declare."""

    @pytest.mark.parametrize("module", sorted(USES))
    def test_import_in_a_subinterpreter(self, module):
        package, _, name = module.rpartition(".")
        result = run_isolated(SUBINTERPRETER_PROBE.format(
            path=sys.path, module=module, package=package, name=name, use=USES[module]))
        assert result.returncode == 0, result.stderr
        outcome = json.loads(result.stdout)
        assert outcome["own"] == [
            "ImportError", "module {} does not support loading in subinterpreters".format(module)]
        shared = outcome["shared"]
        if module in NEEDS_NUMPY:
            # NumPy loads in one interpreter per process; the refusal is its own.
            assert shared is None or (shared[0] == "ImportError" and module not in shared[1]), shared
        else:
            assert shared is None, shared


def test_a_reimported_module_has_a_state_of_its_own():
    result = run_isolated("""
        import gc, importlib, sys
        from tavro.tracking.entities import lens
        first = lens.Lens
        del sys.modules["tavro.tracking.entities.lens"]
        second = importlib.import_module("tavro.tracking.entities.lens").Lens
        assert first is not second
        assert first.to_string(2) == second.to_string(2) == "deleted_only"
        del first, lens
        gc.collect()
        assert second.from_string("all") == 3
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr
