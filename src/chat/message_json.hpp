#pragma once

// The JSON form of the chat records as events carry them: the one codec of these records,
// shared by the event writer, the event readers and the value builder.
//
// Written form (compact, every field always written):
//   Message      {"System":"..."} {"User":"..."} {"UserMultimodal":{"parts":[...]}}
//                {"Assistant":{"content":"..." or null,"tool_calls":[...]}}
//                {"ToolResult":{"tool_call_id":"...","content":"..."}}
//   ContentPart  {"Text":"..."} {"ImageBase64":{"media_type":"...","data":"..."}}
//   ToolCallInfo {"id":"...","name":"...","arguments":"..."}
//   TokenUsage   {"input_tokens":n,"output_tokens":n}
// Readers take the same forms, keys matched exactly; a variant with named fields and the two
// records also read from an array of their field values in declaration order. Unknown keys
// are skipped, a repeated key fails at once, and the first missing field (in declaration order)
// fails once the object has been read. Pure functions; any thread.

#include <nlohmann/json_fwd.hpp>

#include "chat/message.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::chat {

// Writers. Never fail: invalid UTF-8 in a text is written as U+FFFD.
void write_json(jsonio::JsonWriter& writer, const Message& message);
void write_json(jsonio::JsonWriter& writer, const ContentPart& part);
void write_json(jsonio::JsonWriter& writer, const ToolCallInfo& call);
void write_json(jsonio::JsonWriter& writer, const TokenUsage& usage);
// The compact text of a message alone.
std::string to_json_text(const Message& message);

// Generic values of the same shapes; objects list their members in byte order of the keys.
nlohmann::json to_json_value(const Message& message);
nlohmann::json to_json_value(const ContentPart& part);
nlohmann::json to_json_value(const ToolCallInfo& call);
nlohmann::json to_json_value(const TokenUsage& usage);

// Readers, from a text or a buffered tree alike; the reader is left after the value.
jsonio::JsonResult<Message> read_message(jsonio::JsonReader& reader);
jsonio::JsonResult<ContentPart> read_content_part(jsonio::JsonReader& reader);
jsonio::JsonResult<ToolCallInfo> read_tool_call_info(jsonio::JsonReader& reader);
jsonio::JsonResult<TokenUsage> read_token_usage(jsonio::JsonReader& reader);

}  // namespace velk::chat
