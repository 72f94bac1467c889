// Metadata of one file or directory, as a value object and as a message.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

Object __init__(Frame& f) {
  Handle self = f.arg(0);
  self.set_attr("_path"_id, f.arg(1));
  self.set_attr("_is_dir"_id, f.arg(2));
  self.set_attr("_bytes"_id, f.arg(3));
  return none();
}

Object __eq__(Frame& f) {
  Handle self = f.arg(0), other = f.arg(1);
  if (!other.type().is(self.type())) return to_python(false);
  return steal(
      PyObject_RichCompare(self.attr("__dict__"_id).ptr(), other.attr("__dict__"_id).ptr(), Py_EQ));
}

Object path(Frame& f) { return f.arg(0).attr("_path"_id); }

Object is_dir(Frame& f) { return f.arg(0).attr("_is_dir"_id); }

Object file_size(Frame& f) { return f.arg(0).attr("_bytes"_id); }

Object to_proto(Frame& f) {
  Handle self = f.arg(0);
  Object proto = f.global("ProtoListing"_id)();
  proto.set_attr("path"_id, self.attr("path"_id));
  proto.set_attr("is_dir"_id, self.attr("is_dir"_id));
  // Directories carry no size; a size of 0 is left out the same way.
  if (self.attr("file_size"_id).truth()) proto.set_attr("file_size"_id, self.attr("file_size"_id));
  return proto;
}

Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto = f.arg(1);
  Object path = proto.attr("path"_id);
  Object is_dir = proto.attr("is_dir"_id);
  Object file_size = proto.attr("file_size"_id);
  return cls(path, is_dir, file_size);
}

void body(Module& m) {
  m.from_import("tavro.tracking.entities._runlog_object", {"_RunlogObject"});
  m.from_import_as("tavro.tracking.protos.service_lite_pb2", {{"Listing", "ProtoListing"}});

  ClassBody listing(m, "Listing", {m.get("_RunlogObject")},
                    "\n    Metadata about a file or directory.\n    ");
  listing.def("__init__", nullptr, {"self", "path", "is_dir", "file_size"}, __init__);
  listing.def("__eq__", nullptr, {"self", "other"}, __eq__);
  Object property = builtin("property");
  listing.set("path", property(listing.function("path", "String path of the file or directory.",
                                                {"self"}, path)));
  listing.set("is_dir",
              property(listing.function("is_dir", "Whether the Listing corresponds to a directory.",
                                        {"self"}, is_dir)));
  listing.set("file_size",
              property(listing.function(
                  "file_size",
                  "Size of the file or directory. If the Listing is a directory, returns None.",
                  {"self"}, file_size)));
  listing.def("to_proto", nullptr, {"self"}, to_proto);
  listing.set("from_proto", builtin("classmethod")(listing.function("from_proto", nullptr,
                                                                    {"cls", "proto"}, from_proto)));
  m.set("Listing", listing.create());
}

}  // namespace

TAVRO_MODULE(listing, body)
