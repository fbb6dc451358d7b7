#pragma once
// One whole frame of the run observer, drawn from its state: the Runs, Pipeline and Events
// panels side by side, the key help on the bottom row and, while it is open, the fork-resume
// popup over everything. Nothing is remembered between frames. Clock times show in the local
// time zone.

#include <cstdint>

#include "cli/observe/app.hpp"
#include "cli/observe/cells.hpp"

namespace velk::cli::observe {

// Fills `buf` (its whole area) from `app`. Reads the state and does not change it; has no
// failure. The events that can show are the ones rendered, so a long run costs about what one
// screen holds.
void draw_observe_ui(Buffer& buf, const ObserveApp& app);

// The centred rectangle of `percent_x` by `percent_y` percent (each at most 100) of `area`.
Rect popup_area(std::uint16_t percent_x, std::uint16_t percent_y, Rect area);

}  // namespace velk::cli::observe
