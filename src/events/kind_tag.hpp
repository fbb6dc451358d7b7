#pragma once

// The kind tag of each payload struct as a compile-time constant, read from the one table of the
// kinds, for look-ups by kind (store queries, selections):
//
//   store.has_correlated(events::kind_tag_of<events::PipelineCompleted>, id);
//
// A payload is better told by `EventKind::is<T>()`; these are for where only a tag will do.

#include <string_view>

#include "events/event_kind.hpp"
#include "events/kind_descriptors.hpp"

namespace velk::events {

template <class T>
  requires EventKind::IsPayload<T>::value
inline constexpr std::string_view kind_tag_of = detail::describe(detail::Is<T>{}).tag;

}  // namespace velk::events
