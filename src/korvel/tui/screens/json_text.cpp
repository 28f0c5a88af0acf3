#include "korvel/tui/screens/json_text.hpp"

#include "korvel/util/python_text.hpp"

namespace korvel::tui::screens {

using util::Json;

std::string json_text(const Json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case Json::Type::null:
      return {};
    case Json::Type::boolean:
      return value->as_bool() ? "True" : "False";
    case Json::Type::integer:
      return std::to_string(value->as_int());
    case Json::Type::number:
      return util::python_float_repr(value->as_float());
    case Json::Type::string:
      return value->as_string();
    case Json::Type::array:
    case Json::Type::object:
      return util::dump_json(*value);
  }
  return {};
}

bool json_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::Type::null:
      return false;
    case Json::Type::boolean:
      return value->as_bool();
    case Json::Type::integer:
      return value->as_int() != 0;
    case Json::Type::number:
      return value->as_float() != 0.0;
    case Json::Type::string:
      return !value->as_string().empty();
    case Json::Type::array:
      return !value->as_array().empty();
    case Json::Type::object:
      return !value->as_object().empty();
  }
  return false;
}

}  // namespace korvel::tui::screens
