#pragma once
// The plugin registry: turns a configuration section that stays untyped after loading
// (`connectors`, `outputs`, `approvals`) into named instances of one kind.
//
// A `PluginRegistry<Instance>` holds one stateless `PluginFactory<Instance>` per type literal.
// `build_section` walks the entries in order; each entry is a mapping naming its kind in `type`
// and its instance in an optional text `name` (the type literal when absent or not text). The
// first failing entry stops the section; instances built before it are destroyed unstarted.
//
// Every factory is compiled in and registered at start-up. A registry is filled, used for one
// section and dropped by one task; factories hold no state and may be called from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/yaml.hpp"

namespace velk::plugin {

// What a factory says is wrong with an entry; the registry passes the text through unchanged.
struct PluginBuildError {
  std::string message;
};

// The interface of a factory for instances of one kind.
template <typename Instance>
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // The type literal served; fixed for the life of the program.
  virtual std::string_view name() const = 0;
  // Builds one instance named `name` from the whole entry (its `type` and `name` keys included).
  virtual std::expected<std::unique_ptr<Instance>, PluginBuildError> build(
      std::string name, config::yaml::Node config) const = 0;
};

// The error of `build_section`. `message()` gives the shown text; callers put their section's
// prefix ("connectors: ", "outputs: ", "approvals: ") in front of it.
struct PluginRegistryError {
  enum class Kind : std::uint8_t {
    NotAMapping,
    MissingType,
    TypeNotString,
    UnknownType,
    DuplicateName,
    InvalidConfig,
  };

  Kind kind = Kind::NotAMapping;
  std::string type_literal;   // UnknownType, InvalidConfig
  std::string instance_name;  // DuplicateName, InvalidConfig
  std::string cause;          // InvalidConfig: the factory's message

  std::string message() const;
  bool operator==(const PluginRegistryError&) const = default;
};

namespace detail {

// Checks steps 1 to 3 of an entry: returns its type literal and instance name.
struct EntryHead {
  std::string type_literal;
  std::string instance_name;
};
std::expected<EntryHead, PluginRegistryError> read_entry_head(const config::yaml::Node& entry);

// The broken invariant of registering one literal twice; never returns.
[[noreturn]] void registered_twice(std::string_view type_literal);

}  // namespace detail

template <typename Instance>
class PluginRegistry {
 public:
  using Factory = PluginFactory<Instance>;
  using Built = std::vector<std::pair<std::string, std::unique_ptr<Instance>>>;

  PluginRegistry() = default;
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;
  PluginRegistry(PluginRegistry&&) noexcept = default;
  PluginRegistry& operator=(PluginRegistry&&) noexcept = default;

  // Takes the factory and files it under its literal. A literal registered twice is a
  // programming error: throws std::logic_error "plugin type '<literal>' registered twice".
  void register_factory(std::unique_ptr<Factory> factory) {
    std::string literal(factory->name());
    if (factories_.contains(literal)) detail::registered_twice(literal);
    factories_.emplace(std::move(literal), std::move(factory));
  }

  // Builds every entry in order: one (name, instance) pair per entry with pairwise different
  // names, or the first entry's error (the instances built so far are destroyed, unstarted).
  std::expected<Built, PluginRegistryError> build_section(
      const std::vector<config::yaml::Node>& entries) const {
    Built built;
    std::set<std::string, std::less<>> names;
    for (const auto& entry : entries) {
      auto head = detail::read_entry_head(entry);
      if (!head) return std::unexpected(std::move(head.error()));
      auto found = factories_.find(head->type_literal);
      if (found == factories_.end())
        return std::unexpected(PluginRegistryError{.kind = PluginRegistryError::Kind::UnknownType,
                                                   .type_literal = head->type_literal,
                                                   .instance_name = {},
                                                   .cause = {}});
      auto instance = found->second->build(head->instance_name, entry);
      if (!instance)
        return std::unexpected(PluginRegistryError{.kind = PluginRegistryError::Kind::InvalidConfig,
                                                   .type_literal = head->type_literal,
                                                   .instance_name = head->instance_name,
                                                   .cause = std::move(instance.error().message)});
      // After the build, so a repeated name with a bad entry reports the entry.
      if (!names.insert(head->instance_name).second)
        return std::unexpected(PluginRegistryError{.kind = PluginRegistryError::Kind::DuplicateName,
                                                   .type_literal = {},
                                                   .instance_name = head->instance_name,
                                                   .cause = {}});
      built.emplace_back(std::move(head->instance_name), std::move(*instance));
    }
    return built;
  }

  std::size_t size() const noexcept { return factories_.size(); }
  // Whether a factory is filed under `type_literal`.
  bool contains(std::string_view type_literal) const {
    return factories_.find(type_literal) != factories_.end();
  }

 private:
  std::map<std::string, std::unique_ptr<Factory>, std::less<>> factories_;
};

}  // namespace velk::plugin
