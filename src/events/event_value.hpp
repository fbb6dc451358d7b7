#pragma once

// The generic JSON value form of an event payload, for output templates: an object
// {"data": {fields}, "type": name} whose objects, nested ones included, list their members in
// byte order of the keys. Include only where generic values are used.

#include <nlohmann/json_fwd.hpp>

#include "events/event_kind.hpp"

namespace velk::events {

// Every field is present (absent optional ones as null); texts that hold invalid UTF-8 become
// valid text with U+FFFD in their place, so the value always dumps. Cannot fail.
nlohmann::json serialize_to_value(const EventKind& kind);

}  // namespace velk::events
