// The densely connected head of an image classifier, stacked on a backbone.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Python receives this text as the docstring of densely_connected_head, so its line breaks and
// indentation are runtime data rather than source layout.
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

// `isinstance(value, (list, tuple))` as the settings read it: subclasses count.
bool is_list_or_tuple(Handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// Chains one hidden block onto input_tensor: each layer object is built first and then called on
// the tensor the previous one returned, so the order of the statements is the order of the layers
// in the network.
Object BatchNorm_dense(Frame& f) {
  Handle input_tensor = f.arg(0), activation_fn = f.arg(1), num_units = f.arg(2),
         dropout = f.arg(3);
  // The dense layer is given no activation of its own, so batch normalization works on the linear
  // output and activation_fn is applied only afterwards.
  Object x = f.global("Dense"_id).call({num_units}, {{"activation", none()}})(input_tensor);
  x = f.global("BatchNormalization"_id)()(x);
  x = f.global("Activation"_id)(activation_fn)(x);
  // A value comparison on purpose: a rate of 0 still gets its dropout layer.
  if (dropout.not_equals(Py_None)) x = f.global("Dropout"_id)(dropout)(x);
  return x;
}

// Only the backbone's output tensor is used. It is pooled, then passed through one BatchNorm_dense
// block per entry of fully_connected_layer. With an empty list the pooled tensor itself is
// returned.
Object densely_connected_head(Frame& f) {
  Handle fully_connected_layer = f.arg(1), dropout_rate = f.arg(2),
         hidden_layer_Activation = f.arg(3);
  Object model = f.arg(0).attr("output"_id);
  // Pooling averages each channel over height and width, so a batch of 7 x 7 maps with 2048
  // channels becomes one vector of 2048 values per image, a shape the dense layers can take.
  model = f.global("GlobalAveragePooling2D"_id)()(model);
  Py_ssize_t i = 0;
  for (Object units : iterate(fully_connected_layer)) {
    // A list gives each layer its own entry, while a single value is shared by all layers. Layers
    // [512, 256] with "relu" and rates [0.3, 0.2] give blocks (512, relu, 0.3) and (256, relu,
    // 0.2). A list needs at least as many entries as there are layers; surplus entries are not
    // read.
    Object activation = is_list_or_tuple(hidden_layer_Activation) ? hidden_layer_Activation.item(i)
                                                                  : borrow(hidden_layer_Activation);
    // None for the whole setting switches dropout off in every block; None inside a list does so
    // for that layer alone, through the test in BatchNorm_dense.
    Object dropout = dropout_rate.equals(Py_None)     ? none()
                     : is_list_or_tuple(dropout_rate) ? dropout_rate.item(i)
                                                      : borrow(dropout_rate);
    // The keywords must match the parameter names that body() registers for BatchNorm_dense.
    model = f.global("BatchNorm_dense"_id)
                .call({}, {{"input_tensor", model},
                           {"activation_fn", activation},
                           {"num_units", units},
                           {"dropout", dropout}});
    ++i;
  }
  return model;
}

void body(Module& m) {
  m.from_import("tensorflow.keras.layers",
                {"GlobalAveragePooling2D", "Dense", "BatchNormalization", "Activation", "Dropout"});
  m.def("BatchNorm_dense", nullptr, {"input_tensor", "activation_fn", "num_units", "dropout"},
        BatchNorm_dense);
  m.def("densely_connected_head", densely_connected_head_doc,
        {"feature_extractor_model", "fully_connected_layer", "dropout_rate",
         "hidden_layer_Activation"},
        densely_connected_head);
}

}  // namespace

TAVRO_MODULE(headbuilder, body)
