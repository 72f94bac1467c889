// The densely connected head of an image classifier, stacked on a backbone.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Builds the hidden part of a classifier by chaining Keras layers onto a backbone's output tensor.
// The head function pools that output once, then passes the running tensor through BatchNorm_dense
// for each entry of the layer list, so every block's result is the next block's input. Layer
// classes and the block helper are looked up by name when called, after body has put them in the
// module. A failing step returns an empty Object at once, leaving the Python error for the caller.
constexpr const char* densely_connected_head_doc =
    "Adds densely connected head to backbone\n"
    "    \n"
    "    Args:\n"
    "        feature_extractor_model (keras.Model): the backbone model\n"
    "        fully_connected_layer (list, tuple): A list or tuple indicating number of neurons per "
    "hidden layer\n"
    "        dropout_rate (list, tuple): A list or tuple indicating the dropout rate per hidden "
    "layer\n"
    "        hidden_layer_Activation (list, tuple): A list or tuple indicating the activation "
    "function per hidden layer\n"
    "    \n"
    "    Returns:\n"
    "        tf.tensor: tensor of the final hidden layer to which output layer should be "
    "attached.\n"
    "    ";

// `isinstance(value, (list, tuple))` as the settings read it: subclasses count,
// and so does a `__class__` that claims either type. 1, 0, or -1 with the error set.
int is_list_or_tuple(Handle value) {
  const int list = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyList_Type));
  // A result of -1 is also non-zero, so a failed list check leaves here with its error set and the
  // tuple check never runs on top of it.
  if (list != 0) return list;
  return PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyTuple_Type));
}

Object BatchNorm_dense(Frame& f) {
  Handle input_tensor = f.arg(0), activation_fn = f.arg(1), num_units = f.arg(2),
         dropout = f.arg(3);
  // Dense gets an explicit None activation and stays linear, because the chosen function must act
  // on the normalized values two steps later.
  Object x = f.lookup("Dense"_id)
                 .invoke_with({num_units}, {{"activation"_id, Py_None}})
                 .invoke(input_tensor);
  if (!x) return {};
  x = f.lookup("BatchNormalization"_id).invoke().invoke(x);
  if (!x) return {};
  x = f.lookup("Activation"_id).invoke(activation_fn).invoke(x);
  if (!x) return {};
  // A value comparison on purpose: a rate of 0 still gets its dropout layer.
  const int with_dropout = dropout.ne(Py_None);
  if (with_dropout < 0) return {};
  if (with_dropout) x = f.lookup("Dropout"_id).invoke(dropout).invoke(x);
  return x;
}

Object densely_connected_head(Frame& f) {
  Handle fully_connected_layer = f.arg(1), dropout_rate = f.arg(2),
         hidden_layer_Activation = f.arg(3);
  Object model = f.arg(0).getattr("output"_id);
  if (!model) return {};
  model = f.lookup("GlobalAveragePooling2D"_id).invoke().invoke(model);
  if (!model) return {};
  Py_ssize_t i = 0;
  Loop loop(fully_connected_layer);
  while (Object units = loop.next()) {
    // Each setting is either a sequence read by position or one value shared by all layers. With
    // units (256, 128), activations ["relu", "tanh"] give relu at i = 0 and tanh at i = 1, while a
    // plain "relu" serves both. A sequence shorter than the unit list fails at getitem; surplus
    // entries are never read.
    const int activations = is_list_or_tuple(hidden_layer_Activation);
    if (activations < 0) return {};
    Object activation = activations ? hidden_layer_Activation.getitem(value_of(i))
                                    : borrow(hidden_layer_Activation);
    if (!activation) return {};
    const int no_dropout = dropout_rate.eq(Py_None);
    if (no_dropout < 0) return {};
    // None skips the sequence test and reaches each block as None, which adds no Dropout layer.
    const int rates = no_dropout ? 0 : is_list_or_tuple(dropout_rate);
    if (rates < 0) return {};
    Object dropout = no_dropout ? none()
                     : rates    ? dropout_rate.getitem(value_of(i))
                                : borrow(dropout_rate);
    if (!dropout) return {};
    model = f.lookup("BatchNorm_dense"_id)
                .invoke_with({}, {{"input_tensor"_id, model},
                                  {"activation_fn"_id, activation},
                                  {"num_units"_id, units},
                                  {"dropout"_id, dropout}});
    if (!model) return {};
    ++i;
  }
  // next() comes back empty both at the end and on an error, so only this test tells a finished
  // loop from a broken one. With no units at all, the pooled tensor itself is returned.
  if (loop.failed()) return {};
  return model;
}

bool body(Module& m) {
  return m.import_names("tensorflow.keras.layers", {"GlobalAveragePooling2D", "Dense",
                                                    "BatchNormalization", "Activation", "Dropout"}) &&
         m.define("BatchNorm_dense", nullptr,
                  {"input_tensor", "activation_fn", "num_units", "dropout"}, BatchNorm_dense) &&
         m.define("densely_connected_head", densely_connected_head_doc,
                  {"feature_extractor_model", "fully_connected_layer", "dropout_rate",
                   "hidden_layer_Activation"},
                  densely_connected_head);
}

}  // namespace

TAVRO_MODULE(headbuilder, body)
