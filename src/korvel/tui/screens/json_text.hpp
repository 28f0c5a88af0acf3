#pragma once

// Reading loosely typed members of records written by other processes (job logs): values are
// shown the way the writer's own language would print them.

#include <string>

#include "korvel/util/json.hpp"

namespace korvel::tui::screens {

// Text of a member: a string as it is, a number or boolean in its usual form, containers as
// JSON; empty for a missing member or null.
std::string json_text(const util::Json* value);
// Whether a member counts as given: present and not null, false, zero or empty.
bool json_truthy(const util::Json* value);

}  // namespace korvel::tui::screens
