// Identity and token hooks for the tracking component's lite server.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

Object get_username(Frame&) { return none(); }

Object get_token(Frame& f) { return f.lookup("ACCESS_TOKEN"_id); }

Object get_invalid_token(Frame& f) { return f.lookup("INVALID_ACCESS_TOKEN"_id); }

bool body(Module& m) {
  // Deployments replace both settings by assigning to the module attributes.
  return m.bind("ACCESS_TOKEN", value_of("pebblecrown")) &&
         m.bind("INVALID_ACCESS_TOKEN", value_of("marigoldstream")) &&
         m.define("get_username", nullptr, {"self"}, get_username) &&
         m.define("get_token", nullptr, {}, get_token) &&
         m.define("get_invalid_token", nullptr, {}, get_invalid_token);
}

}  // namespace

TAVRO_MODULE(authhooks, body)
