"""Each small module's calls against the same calls of a pure-Python twin:
the same value back, or the same exception with the same message, on the
running interpreter (whose own wording the twin shows)."""

import textwrap
import types

import pytest

from tavro.models.classification import headbuilder
from tavro.tracking.entities import lens, listing
from tavro.tracking.lite_extensions import authhooks
from tavro.tracking.tracking.context import runorigin
from tavro.tracking.utils import consolekit, env

TWINS = {
    authhooks: """
        ACCESS_TOKEN = "pebblecrown"
        INVALID_ACCESS_TOKEN = "marigoldstream"

        def get_username(self):
            return None

        def get_token():
            return ACCESS_TOKEN
    """,
    env: """
        import os
        from tavro.tracking.exceptions import RunlogliteException
        from tavro.tracking.protos.quendra_pb2 import INVALID_PARAMETER_VALUE

        def get_env(variable_name):
            if variable_name not in os.environ:
                raise RunlogliteException("{} not set".format(variable_name), INVALID_PARAMETER_VALUE)
            return os.environ.get(variable_name)

        def unset_variable(variable_name):
            if variable_name in os.environ:
                del os.environ[variable_name]
    """,
    consolekit: """
        import sys

        def eprint(*args, **kwargs):
            print(*args, file=sys.stderr, **kwargs)
    """,
    headbuilder: """
        def BatchNorm_dense(input_tensor, activation_fn, num_units, dropout):
            x = Dense(num_units, activation=None)(input_tensor)
            x = BatchNormalization()(x)
            x = Activation(activation_fn)(x)
            if dropout != None:
                x = Dropout(dropout)(x)
            return x

        def densely_connected_head(feature_extractor_model, fully_connected_layer, dropout_rate,
                                   hidden_layer_Activation):
            model = feature_extractor_model.output
            model = GlobalAveragePooling2D()(model)
            for i, units in enumerate(fully_connected_layer):
                if isinstance(hidden_layer_Activation, (list, tuple)):
                    activation = hidden_layer_Activation[i]
                else:
                    activation = hidden_layer_Activation
                if dropout_rate == None:
                    dropout = None
                elif isinstance(dropout_rate, (list, tuple)):
                    dropout = dropout_rate[i]
                else:
                    dropout = dropout_rate
                model = BatchNorm_dense(input_tensor=model, activation_fn=activation, num_units=units,
                                        dropout=dropout)
            return model
    """,
    # Only the def lines: these rows fail while binding, before any body runs.
    lens: """
        class Lens:
            @classmethod
            def from_string(cls, view_str): pass
    """,
    listing: """
        class Listing:
            def __init__(self, path, is_dir, file_size): pass
    """,
    runorigin: """
        def _get_user(): pass

        class DefaultRunContext:
            def tags(self): pass
    """,
}


class RaisingEq(str):
    """A keyword whose `==` fails."""

    def __eq__(self, other):
        raise LookupError("compared " + str.__str__(self))

    __hash__ = str.__hash__


class AlwaysEq(str):
    """A keyword equal to every name, and shown as another."""

    def __eq__(self, other):
        return True

    def __str__(self):
        return "always"

    __hash__ = str.__hash__


class NeverEq(str):
    """A keyword equal to no name, not even its own text."""

    def __eq__(self, other):
        return False

    def __str__(self):
        return "never"

    __hash__ = str.__hash__


def myprint(*args, **kwargs):
    pass


class Printer:
    def __call__(self, *args, **kwargs):
        pass


def named_printer(qualname, module):
    printer = Printer()
    printer.__qualname__, printer.__module__ = qualname, module
    return printer


class ClaimsType:
    """No list or tuple, but one by `__class__`, as `isinstance` sees it."""

    def __init__(self, claimed, *items):
        self._claimed, self._items = claimed, items

    @property
    def __class__(self):
        return self._claimed

    def __getitem__(self, i):
        return self._items[i]


def layer(name):
    """A stand-in layer class: calls on it come back as nested tuples."""

    class Layer:
        def __init__(self, *args, **kwargs):
            self.made = (name, args, tuple(kwargs.items()))

        def __call__(self, x):
            return self.made, x

    return Layer


LAYERS = {name: layer(name) for name in
          ["GlobalAveragePooling2D", "Dense", "BatchNormalization", "Activation", "Dropout"]}
MODEL = types.SimpleNamespace(output="backbone")

ROWS = [
    # (module, call on the module or its twin, module globals rebound in both)
    # Keywords are matched by identity, then by `==`, the keyword's own first.
    (authhooks, lambda m: m.get_username(**{RaisingEq("self"): 1}), {}),
    (authhooks, lambda m: m.get_username(**{AlwaysEq("user"): 1}), {}),
    (authhooks, lambda m: m.get_username(**{NeverEq("self"): 1}), {}),
    (authhooks, lambda m: m.get_username(1, **{AlwaysEq("self"): 1}), {}),
    (authhooks, lambda m: m.get_token(**{RaisingEq("x"): 1}), {}),
    (env, lambda m: m.get_env(**{RaisingEq("variable_name"): "PATH"}), {}),
    (listing, lambda m: m.Listing.__init__(object(), 1, 2, **{AlwaysEq("file_size"): 3}), {}),
    (runorigin, lambda m: m.DefaultRunContext.tags(**{RaisingEq("self"): 1}), {}),
    # Unexpected keywords, with the interpreter's suggestion where it makes one.
    (authhooks, lambda m: m.get_username(slef=1), {}),
    (authhooks, lambda m: m.get_username(SELF=1), {}),
    (authhooks, lambda m: m.get_username(user=1), {}),
    (authhooks, lambda m: m.get_token(token=1), {}),
    (env, lambda m: m.get_env(variable="PATH"), {}),
    (env, lambda m: m.get_env(variable_nam="PATH"), {}),
    (env, lambda m: m.unset_variable(variable_name_that_is_much_too_long_for_any_suggestion=1), {}),
    (env, lambda m: m.unset_variable(**{"variable_näme": 1}), {}),
    (lens, lambda m: m.Lens.from_string(view_string="all"), {}),
    (listing, lambda m: m.Listing.__init__(object(), Path="a", is_dir=False, file_size=1), {}),
    (listing, lambda m: m.Listing.__init__(object(), "a", False, 1, file_sise=1), {}),
    (headbuilder, lambda m: m.densely_connected_head(MODEL, [], None, None, dropout_rates=1), {}),
    (runorigin, lambda m: m._get_user(user=1), {}),
    (runorigin, lambda m: m.DefaultRunContext.tags(sel=1), {}),
    # The callee of a keyword given twice is named as the interpreter names it.
    (consolekit, lambda m: m.eprint("x", file=None), {}),
    (consolekit, lambda m: m.eprint("x", file=None), {"print": myprint}),
    (consolekit, lambda m: m.eprint(file=None), {"print": Printer()}),
    (consolekit, lambda m: m.eprint(file=None), {"print": named_printer("P.out", None)}),
    (consolekit, lambda m: m.eprint(file=None), {"print": named_printer("P.out", "builtins")}),
    (consolekit, lambda m: m.eprint(file=None), {"print": named_printer("P.out", "mine")}),
    (consolekit, lambda m: m.eprint(end="", **{NeverEq("file"): None}), {"print": myprint}),
    # Lists and tuples are what `isinstance` says they are.
    (headbuilder, lambda m: m.densely_connected_head(
        MODEL, [3, 2], ClaimsType(list, 0.5, None), ClaimsType(tuple, "relu", "tanh")), LAYERS),
    (headbuilder, lambda m, rate=ClaimsType(int, 0.5), activation=ClaimsType(str, "relu"):
        m.densely_connected_head(MODEL, [3], rate, activation), LAYERS),
    (headbuilder, lambda m: m.densely_connected_head(MODEL, [3], 0.5, ClaimsType(list)), LAYERS),
]


def outcome(call):
    try:
        return "returned", call()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return "raised", type(error), str(error)


@pytest.mark.parametrize("module, call, rebound", ROWS,
                         ids=lambda value: value.__name__.rsplit(".", 1)[-1]
                         if isinstance(value, types.ModuleType) else "")
def test_call_matches_its_python_twin(monkeypatch, capsys, module, call, rebound):
    namespace = {"__name__": module.__name__}
    exec(textwrap.dedent(TWINS[module]), namespace)
    namespace.update(rebound)
    for name, value in rebound.items():
        monkeypatch.setattr(module, name, value, raising=False)
    expected = outcome(lambda: call(types.SimpleNamespace(**namespace)))
    expected_output = capsys.readouterr()
    assert outcome(lambda: call(module)) == expected
    assert capsys.readouterr() == expected_output
