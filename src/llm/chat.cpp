/*
 * Names the alternative a Message holds by its variant index; kNames must follow the variant's
 * order.
 */
#include "llm/chat.hpp"

namespace velk::llm {

const char* Message::variant_name() const {
  static constexpr const char* kNames[] = {"System", "User", "UserMultimodal", "Assistant",
                                           "ToolResult"};
  return kNames[value.index()];
}

}  // namespace velk::llm
