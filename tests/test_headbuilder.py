"""Tests of the dense classification head builder."""

import os
import re
import subprocess
import sys

import pytest
import tensorflow.keras.layers
from tensorflow import keras

import tavro
from tavro.models.classification import headbuilder

LAYER_NAMES = ["GlobalAveragePooling2D", "Dense", "BatchNormalization", "Activation", "Dropout"]

HEAD_DOC = (
    "Adds densely connected head to backbone\n"
    "    \n"
    "    Args:\n"
    "        feature_extractor_model (keras.Model): the backbone model\n"
    "        fully_connected_layer (list, tuple): A list or tuple indicating number of neurons per hidden layer\n"
    "        dropout_rate (list, tuple): A list or tuple indicating the dropout rate per hidden layer\n"
    "        hidden_layer_Activation (list, tuple): A list or tuple indicating the activation function per hidden layer\n"
    "    \n"
    "    Returns:\n"
    "        tf.tensor: tensor of the final hidden layer to which output layer should be attached.\n"
    "    "
)


# ---------------------------------------------------------------------------
# helpers


@pytest.fixture
def backbone():
    """A tiny convolutional backbone: 8x8 RGB input, one 4-filter convolution."""
    inputs = keras.Input((8, 8, 3))
    return keras.Model(inputs, keras.layers.Conv2D(4, 3)(inputs))


def head_layers(backbone, output):
    """The layers between the backbone's output and `output`, in order."""
    model = keras.Model(backbone.input, output)
    return model.layers[len(backbone.layers):]


def _config(layer):
    config = layer.get_config()
    del config["name"]
    return config


def assert_layers(layers, expected):
    """`expected` lists (layer class, constructor args); each layer must match a
    freshly made layer of that class, down to its defaults and its Keras-given name."""
    assert [type(layer) for layer in layers] == [cls for cls, _ in expected]
    for layer, (cls, args) in zip(layers, expected):
        fresh = cls(*args)
        assert _config(layer) == _config(fresh)
        base = re.sub(r"_\d+$", "", fresh.name)
        assert re.fullmatch(re.escape(base) + r"(_\d+)?", layer.name)


def pooling():
    return [(keras.layers.GlobalAveragePooling2D, ())]


def block(units, activation, rate=None):
    layers = [
        (keras.layers.Dense, (units,)),
        (keras.layers.BatchNormalization, ()),
        (keras.layers.Activation, (activation,)),
    ]
    if rate is not None:
        layers.append((keras.layers.Dropout, (rate,)))
    return layers


class Consulted(Exception):
    """Raised by a setting that must not be looked at."""


class Untouchable:
    """A setting that fails on any use."""

    def _fail(self, *args):
        raise Consulted

    __eq__ = __ne__ = __bool__ = __iter__ = __len__ = __getitem__ = __index__ = _fail


class EqualsNone(float):
    """A rate that compares equal to None (and, so, not unequal to it)."""

    def __eq__(self, other):
        return True if other is None else float.__eq__(self, other)

    def __ne__(self, other):
        return False if other is None else float.__ne__(self, other)

    __hash__ = float.__hash__


class EqualsAndDiffersFromNone(EqualsNone):
    """A rate for which both `== None` and `!= None` are true."""

    def __ne__(self, other):
        return True if other is None else float.__ne__(self, other)

    __hash__ = float.__hash__


class ActivationList(list):
    pass


class RateTuple(tuple):
    pass


class ClaimsType:
    """A sequence that is no list or tuple but says, through `__class__`, it is one."""

    def __init__(self, claimed, items):
        self._claimed, self._items = claimed, items

    @property
    def __class__(self):
        return self._claimed

    def __getitem__(self, i):
        return self._items[i]


class ReversedUnits(list):
    """A unit list whose iteration order differs from its index order."""

    def __iter__(self):
        return reversed(self)


# ---------------------------------------------------------------------------
# module


class TestModule:
    def test_binds_the_layer_classes_then_the_two_functions(self):
        public = [name for name in vars(headbuilder) if not name.startswith("__")]
        assert public == LAYER_NAMES + ["BatchNorm_dense", "densely_connected_head"]
        for name in LAYER_NAMES:
            assert getattr(headbuilder, name) is getattr(tensorflow.keras.layers, name)

    def test_import_fails_at_first_missing_layer_class(self, tmp_path):
        # Fresh interpreter: the module body must run again against a layers
        # module that lacks the last two classes.
        script = (
            "import sys, tensorflow.keras.layers as layers\n"
            "del layers.Activation, layers.Dropout\n"
            "try:\n"
            "    import tavro.models.classification.headbuilder\n"
            "except ImportError as error:\n"
            "    print(repr(str(error)))\n"
            "else:\n"
            "    print('imported')\n"
            "print('tavro.models.classification.headbuilder' in sys.modules)\n"
        )
        root = os.path.dirname(os.path.dirname(os.path.abspath(tavro.__file__)))
        env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
        result = subprocess.run(
            [sys.executable, "-c", script], cwd=tmp_path, env=env,
            capture_output=True, text=True, timeout=300,
        )
        assert result.returncode == 0, result.stderr
        message, cached = result.stdout.splitlines()[-2:]
        assert "'Activation'" in message and "Dropout" not in message
        assert cached == "False"


class TestNames:
    @pytest.mark.parametrize("name", ["BatchNorm_dense", "densely_connected_head"])
    def test_names(self, name):
        function = getattr(headbuilder, name)
        assert function.__name__ == name
        assert function.__qualname__ == name
        assert function.__module__ == "tavro.models.classification.headbuilder"

    def test_docstrings(self):
        assert headbuilder.densely_connected_head.__doc__ == HEAD_DOC
        assert headbuilder.BatchNorm_dense.__doc__ is None


# ---------------------------------------------------------------------------
# arguments


def _model():
    # Never looked at: argument binding fails first.
    return object()


ARGUMENT_ERRORS = [
    ("densely_connected_head", (), {},
     "densely_connected_head() missing 4 required positional arguments: 'feature_extractor_model', "
     "'fully_connected_layer', 'dropout_rate', and 'hidden_layer_Activation'"),
    ("densely_connected_head", (_model(), [], None), {},
     "densely_connected_head() missing 1 required positional argument: 'hidden_layer_Activation'"),
    ("densely_connected_head", (_model(),), {"hidden_layer_Activation": "relu"},
     "densely_connected_head() missing 2 required positional arguments: 'fully_connected_layer' and 'dropout_rate'"),
    ("densely_connected_head", (_model(), [], None, "relu", 1), {},
     "densely_connected_head() takes 4 positional arguments but 5 were given"),
    ("densely_connected_head", (_model(), [], None, "relu"), {"colour": 1},
     "densely_connected_head() got an unexpected keyword argument 'colour'"),
    ("densely_connected_head", (_model(), [], None, "relu"), {"feature_extractor_model": None},
     "densely_connected_head() got multiple values for argument 'feature_extractor_model'"),
    ("BatchNorm_dense", (), {},
     "BatchNorm_dense() missing 4 required positional arguments: 'input_tensor', 'activation_fn', "
     "'num_units', and 'dropout'"),
    ("BatchNorm_dense", (None, "relu", 4), {},
     "BatchNorm_dense() missing 1 required positional argument: 'dropout'"),
    ("BatchNorm_dense", (None, "relu"), {"dropout": None},
     "BatchNorm_dense() missing 1 required positional argument: 'num_units'"),
    ("BatchNorm_dense", (None, "relu", 4, None, None), {},
     "BatchNorm_dense() takes 4 positional arguments but 5 were given"),
    ("BatchNorm_dense", (None, "relu", 4, None), {"colour": 1},
     "BatchNorm_dense() got an unexpected keyword argument 'colour'"),
    ("BatchNorm_dense", (None, "relu", 4, None), {"num_units": 4},
     "BatchNorm_dense() got multiple values for argument 'num_units'"),
]


class TestArguments:
    @pytest.mark.parametrize("name, args, kwargs, message", ARGUMENT_ERRORS)
    def test_wrong_arguments(self, name, args, kwargs, message):
        with pytest.raises(TypeError) as caught:
            getattr(headbuilder, name)(*args, **kwargs)
        assert str(caught.value) == message

    def test_all_by_keyword(self, backbone):
        out = headbuilder.densely_connected_head(
            hidden_layer_Activation="relu", dropout_rate=None,
            fully_connected_layer=[3], feature_extractor_model=backbone,
        )
        assert_layers(head_layers(backbone, out), pooling() + block(3, "relu"))
        inputs = keras.Input((5,))
        out = headbuilder.BatchNorm_dense(dropout=0.5, num_units=2, activation_fn="tanh", input_tensor=inputs)
        model = keras.Model(inputs, out)
        assert_layers(model.layers[1:], block(2, "tanh", 0.5))


# ---------------------------------------------------------------------------
# the layers built


class TestBatchNormDense:
    @pytest.mark.parametrize("dropout, rate", [
        (None, None),
        (0.25, 0.25),
        (0, 0),  # a rate of 0 still gets its layer
        (EqualsNone(0.25), None),
        (EqualsAndDiffersFromNone(0.25), 0.25),  # decided by `!=`, not by `not ==`
    ])
    def test_block(self, dropout, rate):
        inputs = keras.Input((5,))
        out = headbuilder.BatchNorm_dense(inputs, "relu", 3, dropout)
        model = keras.Model(inputs, out)
        # The returned tensor is the last layer's: the activation's or the dropout's.
        assert_layers(model.layers[1:], block(3, "relu", rate))

    def test_activation_function_is_passed_on(self):
        def swish(x):
            return x * keras.ops.sigmoid(x)

        inputs = keras.Input((5,))
        out = headbuilder.BatchNorm_dense(inputs, swish, 3, None)
        assert keras.Model(inputs, out).layers[-1].activation is swish


RELU, TANH = "relu", "tanh"

HEADS = {
    "one block": ([4], None, RELU, [block(4, RELU)]),
    "per-block lists": ([512, 256], [0.5, 0.3], [RELU, TANH], [block(512, RELU, 0.5), block(256, TANH, 0.3)]),
    "per-block tuples": ((3, 2), (0.5, 0.3), (RELU, TANH), [block(3, RELU, 0.5), block(2, TANH, 0.3)]),
    "subclasses count as lists": (
        [3, 2], RateTuple((0.1, 0.2)), ActivationList([TANH, RELU]), [block(3, TANH, 0.1), block(2, RELU, 0.2)]),
    "lists by __class__ count as lists": (
        [3, 2], ClaimsType(tuple, (0.1, 0.2)), ClaimsType(list, [TANH, RELU]),
        [block(3, TANH, 0.1), block(2, RELU, 0.2)]),
    "single values": ([4, 3, 2], 0.5, RELU, [block(4, RELU, 0.5), block(3, RELU, 0.5), block(2, RELU, 0.5)]),
    "single rate 0": ([3, 2], 0, TANH, [block(3, TANH, 0), block(2, TANH, 0)]),
    "rate None": ([3, 2], None, [RELU, TANH], [block(3, RELU), block(2, TANH)]),
    "None and 0 in the rate list": (
        [4, 3, 2], [None, 0, 0.5], RELU, [block(4, RELU), block(3, RELU, 0), block(2, RELU, 0.5)]),
    "rate equal to None": ([3, 2], EqualsNone(0.5), RELU, [block(3, RELU), block(2, RELU)]),
    # The head tests the whole setting with `==`, each block its own rate with `!=`.
    "rate equal and unequal to None": (
        [3, 2], EqualsAndDiffersFromNone(0.5), RELU, [block(3, RELU), block(2, RELU)]),
    "rate list entries compared per block": (
        [3, 2], [EqualsAndDiffersFromNone(0.5), EqualsNone(0.5)], RELU, [block(3, RELU, 0.5), block(2, RELU)]),
    "longer lists": ([3], [0.5, 0.1, 0.2], [TANH, RELU, RELU], [block(3, TANH, 0.5)]),
    "units from a generator": (lambda: (u for u in [3, 2]), None, RELU, [block(3, RELU), block(2, RELU)]),
    "units in iteration order": (ReversedUnits([3, 2]), [0.5, 0.1], [TANH, RELU], [block(2, TANH, 0.5), block(3, RELU, 0.1)]),
}


class TestHead:
    @pytest.mark.parametrize("units, rates, activations, blocks", HEADS.values(), ids=HEADS.keys())
    def test_layer_sequence(self, backbone, units, rates, activations, blocks):
        if callable(units):
            units = units()
        out = headbuilder.densely_connected_head(backbone, units, rates, activations)
        assert_layers(head_layers(backbone, out), pooling() + [layer for b in blocks for layer in b])

    @pytest.mark.parametrize("units", [[], (), iter([])], ids=["list", "tuple", "iterator"])
    def test_no_block_returns_pooled_output(self, backbone, units):
        out = headbuilder.densely_connected_head(backbone, units, Untouchable(), Untouchable())
        assert_layers(head_layers(backbone, out), pooling())

    def test_other_sequences_are_single_values(self, backbone):
        class Swish:
            """Subscriptable, but neither a list nor a tuple."""

            def __call__(self, x):
                return x * keras.ops.sigmoid(x)

            __getitem__ = Untouchable._fail

        class Rate(float):
            __getitem__ = Untouchable._fail

        swish, rate = Swish(), Rate(0.25)
        out = headbuilder.densely_connected_head(backbone, [3, 2], rate, swish)
        layers = head_layers(backbone, out)
        assert [layer.activation for layer in layers if isinstance(layer, keras.layers.Activation)] == [swish, swish]
        assert [layer.rate for layer in layers if isinstance(layer, keras.layers.Dropout)] == [rate, rate]

    def test_settings_read_per_block_in_order(self, backbone, monkeypatch):
        log = []

        def units():
            for i, count in enumerate([3, 2]):
                log.append(("unit", i))
                yield count

        class Activations(list):
            def __getitem__(self, i):
                log.append(("activation", i))
                return list.__getitem__(self, i)

        class Rates(list):
            __hash__ = None

            def __eq__(self, other):
                log.append(("compare", other))
                return list.__eq__(self, other)

            def __getitem__(self, i):
                log.append(("rate", i))
                return list.__getitem__(self, i)

        real = headbuilder.BatchNorm_dense
        inputs, results = [], []

        def recording_block(*args, **kwargs):
            inputs.append(kwargs.pop("input_tensor", None))
            log.append(("block", args, kwargs))
            results.append(real(*args, input_tensor=inputs[-1], **kwargs))
            return results[-1]

        monkeypatch.setattr(headbuilder, "BatchNorm_dense", recording_block)
        out = headbuilder.densely_connected_head(backbone, units(), Rates([0.5, None]), Activations([RELU, TANH]))

        pooled = keras.Model(backbone.input, out).layers[len(backbone.layers)].output
        assert log == [
            ("unit", 0), ("activation", 0), ("compare", None), ("rate", 0),
            ("block", (), {"activation_fn": RELU, "num_units": 3, "dropout": 0.5}),
            ("unit", 1), ("activation", 1), ("compare", None), ("rate", 1),
            ("block", (), {"activation_fn": TANH, "num_units": 2, "dropout": None}),
        ]
        # Each block runs on the previous block's tensor.
        assert inputs[0] is pooled and inputs[1] is results[0] and out is results[1]


class TestModuleLookups:
    @pytest.mark.parametrize("name, calls", [
        ("GlobalAveragePooling2D", [((), {})]),
        ("Dense", [((3,), {"activation": None}), ((2,), {"activation": None})]),
        ("BatchNormalization", [((), {}), ((), {})]),
        ("Activation", [((RELU,), {}), ((TANH,), {})]),
        ("Dropout", [((0.5,), {})]),
    ])
    def test_layer_classes_looked_up_at_each_call(self, backbone, monkeypatch, name, calls):
        real = getattr(headbuilder, name)
        made = []

        class Recording(real):
            def __init__(self, *args, **kwargs):
                made.append((args, kwargs))
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(headbuilder, name, Recording)
        out = headbuilder.densely_connected_head(backbone, [3, 2], [0.5, None], [RELU, TANH])
        assert made == calls
        layers = head_layers(backbone, out)
        assert [type(layer) is Recording for layer in layers] == [isinstance(layer, real) for layer in layers]

    def test_rebound_functions_are_seen_by_next_call(self, backbone, monkeypatch):
        monkeypatch.setattr(headbuilder, "BatchNorm_dense", lambda **kw: ("block", kw["input_tensor"], kw["num_units"]))
        out = headbuilder.densely_connected_head(backbone, [3, 2], None, RELU)
        assert out[0] == "block" and out[2] == 2 and out[1][0] == "block" and out[1][2] == 3

        monkeypatch.setattr(headbuilder, "densely_connected_head", lambda *args: "replaced")
        assert headbuilder.densely_connected_head(backbone, [3], None, RELU) == "replaced"


# ---------------------------------------------------------------------------
# failures


class Unsure(Exception):
    pass


class EqualityRaises:
    def __eq__(self, other):
        raise Unsure

    __ne__ = __eq__


class TruthRaises:
    def __bool__(self):
        raise Unsure


class EqualityAnswerRaises:
    def __eq__(self, other):
        return TruthRaises()

    __ne__ = __eq__


class TestFailures:
    @pytest.mark.parametrize("rates, activations, built", [
        ([0.5, 0.5, 0.5], [RELU], 1),
        ([0.5, 0.5, 0.5], (RELU, TANH), 2),
        ([0.5], RELU, 1),
        ((), RELU, 0),
    ])
    def test_short_list_fails_after_earlier_blocks(self, backbone, monkeypatch, rates, activations, built):
        real = headbuilder.BatchNorm_dense
        done = []

        def counting_block(**kwargs):
            done.append(real(**kwargs))
            return done[-1]

        monkeypatch.setattr(headbuilder, "BatchNorm_dense", counting_block)
        short = activations if isinstance(activations, (list, tuple)) else rates
        with pytest.raises(IndexError, match=f"^{type(short).__name__} index out of range$"):
            headbuilder.densely_connected_head(backbone, [4, 3, 2], rates, activations)
        assert len(done) == built

    class NoOutput:
        pass

    class FailingOutput:
        @property
        def output(self):
            raise Unsure

    @pytest.mark.parametrize("model, error", [(NoOutput(), AttributeError), (FailingOutput(), Unsure)])
    def test_model_output_read_before_any_layer(self, monkeypatch, model, error):
        def no_layer(*args, **kwargs):
            raise AssertionError("a layer was created")

        for name in LAYER_NAMES:
            monkeypatch.setattr(headbuilder, name, no_layer)
        with pytest.raises(error):
            headbuilder.densely_connected_head(model, Untouchable(), Untouchable(), Untouchable())

    @pytest.mark.parametrize("value", [EqualityRaises(), EqualityAnswerRaises()], ids=["compare", "truth"])
    def test_rate_comparison_errors_pass_through(self, backbone, value):
        with pytest.raises(Unsure):
            headbuilder.densely_connected_head(backbone, [3], value, RELU)
        with pytest.raises(Unsure):
            headbuilder.BatchNorm_dense(keras.Input((5,)), RELU, 3, value)

    @pytest.mark.parametrize("units, rate, activation, rejected", [
        (3, None, "no_such_activation", lambda: keras.layers.Activation("no_such_activation")),
        (0, None, RELU, lambda: keras.layers.Dense(0)),
        ("3", None, RELU, lambda: keras.layers.Dense("3")),
        (3, 1.5, RELU, lambda: keras.layers.Dropout(1.5)),
    ])
    def test_keras_errors_pass_through(self, backbone, units, rate, activation, rejected):
        with pytest.raises(Exception) as expected:
            rejected()
        with pytest.raises(type(expected.value), match=f"^{re.escape(str(expected.value))}$"):
            headbuilder.densely_connected_head(backbone, [units], [rate], [activation])
        with pytest.raises(type(expected.value), match=f"^{re.escape(str(expected.value))}$"):
            headbuilder.BatchNorm_dense(keras.Input((5,)), activation, units, rate)
