#include "approval/approval_subject.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace velk::approval {

namespace {

// Characters that change how the rest of a line looks without showing themselves.
bool is_invisible_format(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    if (!util::utf8_sequence_at(text, pos, length)) {
      for (std::size_t i = 0; i < length; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      pos += length;
      continue;
    }
    std::size_t next = pos;
    const char32_t cp = util::decode_utf8(text, next);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || is_invisible_format(cp)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(pos, next - pos));
    }
    pos = next;
  }
  return out;
}

std::vector<SubjectField> intention_fields(std::string_view intention_data) {
  // An intention that could not be written is recorded as empty text.
  if (intention_data.empty()) return {};
  const auto parsed = nlohmann::ordered_json::parse(intention_data, nullptr, false);
  const auto* data = parsed.is_object() && parsed.contains("data") ? &parsed["data"] : nullptr;
  if (data == nullptr || !data->is_object())
    return {SubjectField{"intention", std::string(intention_data)}};
  std::vector<SubjectField> fields;
  for (const auto& [key, value] : data->items()) {
    if (value.is_null()) continue;
    fields.push_back(
        {key, value.is_string()
                  ? value.get<std::string>()
                  : value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  return fields;
}

std::vector<SubjectField> approval_subject(events::EventStore& store,
                                           const ApprovalRequest& request) {
  if (!request.causation_id) return {};
  auto stream = store.read_stream(request.stream_id, 1);
  if (!stream) return {};
  for (const auto& event : *stream) {
    if (event.id != *request.causation_id) continue;
    if (const auto* emitted = event.kind.get_if<events::IntentionEmitted>())
      return intention_fields(emitted->intention_data);
    return {};
  }
  return {};
}

}  // namespace velk::approval
