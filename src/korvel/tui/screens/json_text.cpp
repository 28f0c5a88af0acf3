/*
 * Null-guarding wrappers: a missing member reads as empty text and as not truthy, and present
 * values go to the util helpers.
 */
#include "korvel/tui/screens/json_text.hpp"

#include "korvel/util/python_text.hpp"

namespace korvel::tui::screens {

using util::Json;

std::string json_text(const Json* value) { return value ? util::value_text_form(*value) : std::string(); }

bool json_truthy(const Json* value) { return value && util::python_truthy(*value); }

}  // namespace korvel::tui::screens
