#pragma once

// Helpers shared by the policy tests.

#include "policy/policy_engine.hpp"

namespace velk::policy::test_support {

// The name of a decision kind, so that a failed comparison prints a word rather than a number.
inline const char* kind_name(PolicyDecision::Kind kind) {
  switch (kind) {
    case PolicyDecision::Kind::Allow:
      return "Allow";
    case PolicyDecision::Kind::RequiresApproval:
      return "RequiresApproval";
    case PolicyDecision::Kind::Deny:
      return "Deny";
  }
  return "?";
}

}  // namespace velk::policy::test_support
