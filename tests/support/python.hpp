#pragma once

// The one interpreter a test starts: Debian's own, named by its path. A test never finds python3
// through PATH (nor a script through `#!/usr/bin/env python3`): the first python3 there may be
// another build, without the modules the fixtures use, or a launcher whose start-up under load
// outlasts the time a test gives a server to come up.

namespace velk::testing {

inline constexpr char kDebianPython[] = "/usr/bin/python3";

}  // namespace velk::testing
