#include "plugin/plugin_registry.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace velk::plugin {

std::string PluginRegistryError::message() const {
  switch (kind) {
    case Kind::NotAMapping:
      return "plugin entry must be a YAML mapping";
    case Kind::MissingType:
      return "plugin entry is missing the 'type' discriminator";
    case Kind::TypeNotString:
      return "plugin entry 'type' must be a string";
    case Kind::UnknownType:
      return fmt::format("unknown plugin type '{}'", type_literal);
    case Kind::DuplicateName:
      return fmt::format("duplicate plugin name '{}' in section", instance_name);
    case Kind::InvalidConfig:
      return fmt::format("invalid config for '{}' (type '{}'): {}", instance_name, type_literal,
                         cause);
  }
  return {};
}

namespace detail {

namespace {

// A scalar that the core schema reads as text; a custom tag on it is looked through (the
// resolution of a tagged scalar ignores the tag).
bool is_text(const config::yaml::Node& value) {
  return value.is_scalar() && value.resolve().kind == config::yaml::ScalarKind::String;
}

}  // namespace

std::expected<EntryHead, PluginRegistryError> read_entry_head(const config::yaml::Node& entry) {
  using Kind = PluginRegistryError::Kind;
  // A tagged mapping is a tagged value, not a mapping.
  if (!entry.is_mapping() || entry.has_custom_tag())
    return std::unexpected(PluginRegistryError{
        .kind = Kind::NotAMapping, .type_literal = {}, .instance_name = {}, .cause = {}});
  const config::yaml::Node* type = entry.find("type");
  if (!type)
    return std::unexpected(PluginRegistryError{
        .kind = Kind::MissingType, .type_literal = {}, .instance_name = {}, .cause = {}});
  if (!is_text(*type))
    return std::unexpected(PluginRegistryError{
        .kind = Kind::TypeNotString, .type_literal = {}, .instance_name = {}, .cause = {}});
  EntryHead head{type->text, type->text};
  if (const config::yaml::Node* name = entry.find("name"); name && is_text(*name))
    head.instance_name = name->text;
  return head;
}

void registered_twice(std::string_view type_literal) {
  throw std::logic_error(fmt::format("plugin type '{}' registered twice", type_literal));
}

}  // namespace detail

}  // namespace velk::plugin
