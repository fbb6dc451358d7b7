/*
 * Draws one frame of the observer into a cell buffer from ObserveApp, reading the state and never
 * changing it. draw_observe_ui splits the screen into three panel columns above a one-row help
 * line. Each panel renders a bordered Block and then fills the inner rectangle it returns. The
 * fork popup, when present, is drawn last over a cleared area. The Runs and Events panels give a
 * ListView callbacks that build an item's lines by index, while the Pipeline panel builds all its
 * lines as one Paragraph. Box geometry counts UTF-8 characters, and previews are capped in bytes.
 */
#include "cli/observe/ui.hpp"

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/event_render.hpp"
#include "util/utf8.hpp"

namespace velk::cli::observe {
namespace {

// Shared by unfocused panel borders, secondary text and muted events; kSelection is the highlight
// the Runs and Events lists give their selected item.
const Style kDim = fg(colors::dark_gray);
const Style kSelection = Style{}.with_bg(Color::rgb(40, 55, 90)).with(kBold);

// Maps the style class that render_event assigns to a foreground colour; Muted reuses the dim grey
// so muted events blend with secondary text.
Style event_style(EventStyle style) {
  switch (style) {
    case EventStyle::Plain:
      return fg(Color::reset());
    case EventStyle::Success:
      return fg(colors::green);
    case EventStyle::Failure:
      return fg(colors::red);
    case EventStyle::Attention:
      return fg(colors::yellow);
    case EventStyle::Info:
      return fg(colors::cyan);
    case EventStyle::Action:
      return fg(colors::magenta);
    case EventStyle::Muted:
      return kDim;
  }
  // Reached only for a value outside the listed enumerators, giving the default style.
  return {};
}

Color run_status_color(RunStatus status) {
  switch (status) {
    case RunStatus::Waiting:
      return Color::reset();
    case RunStatus::Running:
      return colors::yellow;
    case RunStatus::Ok:
      return colors::green;
    case RunStatus::Failed:
      return colors::red;
  }
  return Color::reset();
}

struct NodeLook {
  std::string_view icon;
  Color color;
};

// Icon and colour for a step, used both in the level boxes and in the step detail, where the same
// icon precedes the status name.
NodeLook node_look(NodeStatus status) {
  switch (status) {
    case NodeStatus::Pending:
      return {"·", colors::dark_gray};
    case NodeStatus::Running:
      return {"◷", colors::yellow};
    case NodeStatus::Ok:
      return {"✓", colors::green};
    case NodeStatus::Failed:
      return {"✗", colors::red};
  }
  return {"·", colors::dark_gray};
}

// Formats the timestamp's whole seconds in the local time zone. strftime's returned count is used
// as the length, so a result that did not fit the 64 bytes would give an empty string.
std::string local_time(const util::Timestamp& t, const char* pattern) {
  const std::time_t seconds = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, pattern, &tm);
  return std::string(text, n);
}

// Used for prompt, summary and stream-id previews; the limit is in bytes, unlike the character
// counts used for box geometry.
std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(util::cut_at_boundary(text, bytes));
}

// Characters (scalar values) of a text, and its first / last `n` of them.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the three-byte '✓'
  // counts once; the boxes take each such character as one column.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Each decode_utf8 call advances pos past one scalar value; the loop also stops when the text
  // runs out, so asking for more characters than there are returns the whole text.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) util::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}
std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  // When n covers the whole text it comes back unchanged; otherwise the first total - n characters
  // are skipped, e.g. 30 characters with n = 12 skips 18.
  if (n >= total) return std::string(text);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < total - n; ++i) util::decode_utf8(text, pos);
  return std::string(text.substr(pos));
}

std::string middle_cut_parent(std::string_view id) {
  // Ids under 25 characters stay whole; longer ones keep 10 leading and 12 trailing characters
  // around an ellipsis, so a 40-character id shows as 23 characters.
  if (char_count(id) < 25) return std::string(id);
  return first_chars(id, 10) + "…" + last_chars(id, 12);
}

Block panel(std::string title, bool focused) {
  // A focused panel gets a bold cyan border, the others the dim grey one.
  return Block{Line::plain(std::move(title)), focused ? fg(colors::cyan).with(kBold) : kDim};
}

// Two lines per run, or three when it is a fork; the height callback in draw_runs mirrors these
// counts.
Text run_item(const RunSummary& run) {
  Text lines;
  const std::string when = local_time(run.started_at, "%m-%d %H:%M");
  // A run without a duration shows an em dash.
  const std::string duration = run.duration ? format_duration(*run.duration) : "—";
  lines.push_back(
      Line({{fmt::format("{} ", run_status_icon(run.status)), fg(run_status_color(run.status))},
            {run.pipeline, Style{}.with(kBold)},
            {"  ", {}},
            {fmt::format("{} · {}", when, duration), kDim}}));
  lines.push_back(Line::plain("  " + cut(run.prompt, 80), kDim));
  if (run.fork) {
    lines.push_back(
        Line::plain(fmt::format("  ↩ from {}:{}", middle_cut_parent(run.fork->parent_stream_id),
                                run.fork->fork_at_step),
                    fg(colors::magenta)));
  }
  return lines;
}

void draw_runs(Buffer& buf, Rect area, const ObserveApp& app) {
  const std::string title = app.follow ? fmt::format("Runs ({}) · follow", app.run_list.size())
                                       : fmt::format("Runs ({})", app.run_list.size());
  const Rect inner = panel(title, app.focus == FocusPanel::RunsPanel).render(buf, area);
  ListView list;
  list.count = app.run_list.size();
  list.item = [&](std::size_t i) { return run_item(app.run_list[i]); };
  // Must agree with run_item's line count: the fork line is the third.
  list.height = [&](std::size_t i) -> std::size_t { return app.run_list[i].fork ? 3 : 2; };
  // selected is set only when there is an item to select, so an empty list has none.
  if (!app.run_list.empty()) list.selected = app.selected_run;
  list.highlight_style = kSelection;
  list.render(buf, inner);
}

// Appends one rounded box per dependency level, joined by a vertical connector. Every row is
// exactly width characters: the top is 2 + header + fill + 1, a node row 2 + text + pad + 2, and
// the bottom 1 + (width - 2) + 1.
void append_level_boxes(Text& lines, const ObserveApp& app, std::size_t panel_width) {
  const PipelineGraph& graph = *app.graph;
  // Panel width minus its two border columns, held between 24 and 60: a 100-column panel gives 60,
  // and a 20-column one still gives 24.
  const std::size_t width = std::clamp<std::size_t>(panel_width >= 2 ? panel_width - 2 : 0, 24, 60);
  // A step is marked only while the Pipeline panel has focus.
  const GraphNode* selected = app.focus == FocusPanel::PipelinePanel ? app.current_step() : nullptr;
  const auto levels = graph.nodes_by_level();
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const auto& nodes = levels[level];
    if (level > 0) {
      // The connector sits after (width - 2) / 2 + 1 spaces: for width 24, that is 12 spaces and
      // then the bar, near the box centre.
      lines.push_back(Line::plain(std::string((width - 2) / 2 + 1, ' ') + "│", kDim));
    }
    const std::string header =
        fmt::format(" Level {}{} ", level + 1, nodes.size() >= 2 ? " (parallel)" : "");
    const std::size_t header_len = char_count(header);
    // Fill makes the top row width characters wide: width 24 with header ' Level 1 ' (9
    // characters) gives 22 - 10 = 12 dashes, and 2 + 9 + 12 + 1 = 24. A header too long for the
    // box gets no fill.
    const std::size_t fill = width - 2 > header_len + 1 ? (width - 2) - (header_len + 1) : 0;
    std::string top = "╭─" + header;
    for (std::size_t i = 0; i < fill; ++i) top += "─";
    lines.push_back(Line::plain(top + "╮", kDim));
    for (const GraphNode* node : nodes) {
      const bool marked = selected != nullptr && node->id == selected->id;
      const NodeLook look = node_look(node->status);
      std::string id = node->id;
      // The row text is marker, space, icon, space and id, i.e. the id plus 4 characters. An id
      // over width - 8 characters is cut to width - 9 plus an ellipsis, so the text is exactly
      // width - 4 and pad is 0.
      if (char_count(id) > width - 8) id = first_chars(id, width - 9) + "…";
      const std::string text = fmt::format("{} {} {}", marked ? "▸" : " ", look.icon, id);
      const std::size_t text_len = char_count(text);
      const std::size_t pad = text_len < width - 4 ? width - 4 - text_len : 0;
      Style node_style = fg(look.color);
      // Besides the arrow, the marked step is bold and reversed.
      if (marked) node_style = node_style.with(kBold | kReversed);
      lines.push_back(
          Line({{"│ ", kDim}, {text, node_style}, {std::string(pad, ' ') + " │", kDim}}));
    }
    std::string bottom = "╰";
    for (std::size_t i = 0; i + 2 < width; ++i) bottom += "─";
    lines.push_back(Line::plain(bottom + "╯", kDim));
  }
}

void draw_pipeline(Buffer& buf, Rect area, const ObserveApp& app) {
  const RunSummary* run = app.current_run();
  const std::string title = run ? fmt::format("Pipeline: {}", run->pipeline) : "Pipeline";
  const Rect inner = panel(title, app.focus == FocusPanel::PipelinePanel).render(buf, area);
  Text lines;
  // A configuration error shows above the graph, followed by a blank line.
  if (app.config_error) {
    lines.push_back(Line::plain(*app.config_error, fg(colors::yellow)));
    lines.emplace_back();
  }
  if (!app.graph) {
    lines.push_back(Line::plain("no pipeline selected", kDim));
  } else {
    if (app.graph->nodes.empty()) {
      lines.push_back(Line::plain("(empty pipeline)", kDim));
    } else {
      // Passes the outer panel width; append_level_boxes takes off the border columns itself.
      append_level_boxes(lines, app, area.width);
    }
    lines.emplace_back();
    // The detail block follows whatever step current_step reports, even without focus, whereas the
    // box marker needs focus.
    if (const GraphNode* node = app.current_step()) {
      lines.push_back(Line({{"node: ", kDim}, {node->id, Style{}.with(kBold)}}));
      if (!node->agent.empty()) lines.push_back(Line({{"agent: ", kDim}, {node->agent, {}}}));
      lines.push_back(
          Line({{"status: ", kDim},
                {fmt::format("{} {}", node_look(node->status).icon, node_status_name(node->status)),
                 {}}}));
      if (node->error) lines.push_back(Line({{"error: ", kDim}, {*node->error, fg(colors::red)}}));
    }
  }
  Paragraph{std::move(lines)}.render(buf, inner);
}

// The non-empty lines of a text split at line feeds (a carriage return before one dropped).
template <class F>
void for_each_text_line(std::string_view text, F&& f) {
  // start may equal text.size(), so the loop runs once past a final line feed; that empty piece is
  // dropped like any other empty line.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR is removed only before a line feed: 'a\r\nb' gives 'a' and 'b', while an 'x\r' at the
    // very end keeps its CR.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) f(line);
    start = end + 1;
  }
}

Text event_item(const events::Event& event, bool expanded, std::string_view tool) {
  const EventRender render = render_event(event, tool);
  const Style colour = event_style(render.style);
  // Two spaces per nesting level, applied to the header and to the lines beneath it.
  const std::string indent(2 * static_cast<std::size_t>(render.depth), ' ');
  Text lines;
  lines.push_back(Line({{fmt::format("{}{} ", indent, render.icon), colour},
                        {local_time(event.timestamp, "%H:%M:%S") + " ", kDim},
                        {render.label, colour.with(kBold)}}));
  // A collapsed event shows the render's summary and an expanded one its detail, in both cases
  // without blank lines.
  for_each_text_line(expanded ? render.detail : render.summary, [&](std::string_view line) {
    lines.push_back(Line::plain(fmt::format("{}  {}", indent, line), kDim));
  });
  return lines;
}

bool is_expanded(const ObserveApp& app, std::size_t index) {
  // Linear search over the indices of the expanded events.
  return std::find(app.expanded.begin(), app.expanded.end(), index) != app.expanded.end();
}

void draw_events(Buffer& buf, Rect area, const ObserveApp& app) {
  const Rect inner =
      panel(fmt::format("Events ({})", app.run_events.size()), app.focus == FocusPanel::EventsPanel)
          .render(buf, area);
  ListView list;
  list.count = app.run_events.size();
  // Computed once over the whole list and indexed by event position, so each item callback reads
  // the entry for its own event.
  const std::vector<std::string> tools = tool_names_of(app.run_events);
  list.item = [&](std::size_t i) {
    return event_item(app.run_events[i], is_expanded(app, i), tools[i]);
  };
  if (!app.run_events.empty()) list.selected = app.selected_event;
  list.highlight_style = kSelection;
  list.render(buf, inner);
}

void draw_help(Buffer& buf, Rect area, const ObserveApp& app) {
  const std::string help = fmt::format(
      "q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f follow={}  r refresh  R fork-resume",
      app.follow ? "on" : "off");
  // The help text is clipped to the width of the bottom row.
  buf.set_string(area.x, area.y, help, kDim, area.width);
}

// One-line form of an event for the popup's live log: no depth indentation, and the summary is cut
// to 80 bytes.
Line live_log_line(const events::Event& event, std::string_view tool) {
  const EventRender render = render_event(event, tool);
  const Style colour = event_style(render.style);
  return Line({{fmt::format("{} ", render.icon), colour},
               {local_time(event.timestamp, "%H:%M:%S") + " ", kDim},
               {render.label, colour.with(kBold)},
               {"  ", {}},
               {cut(render.summary, 80), kDim}});
}

struct PopupLook {
  std::uint16_t percent_x, percent_y;
  Color border;
  const char* title;
  const char* hint;
};

// Chooses the size, border colour, title and hint from the popup's phase; every phase ends with a
// blank line and the hint.
void draw_popup(Buffer& buf, const ForkPopup& popup) {
  Text body;
  PopupLook look{};
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    look = PopupLook{.percent_x = 70,
                     .percent_y = 40,
                     .border = colors::cyan,
                     .title = "Fork-resume",
                     .hint = "[Enter] confirm   [Esc] cancel"};
    body.push_back(Line({{"Fork ", {}}, {cut(popup.parent_stream_id, 50), kDim}}));
    body.push_back(Line(
        {{"from step ", {}}, {popup.fork_at_step, fg(colors::yellow).with(kBold)}, {"?", {}}}));
    body.emplace_back();
    body.push_back(Line::plain("Steps upstream of the fork are frozen (events copied);", kDim));
    body.push_back(
        Line::plain("this step + DAG-descendants re-run against current configs.", kDim));
    body.emplace_back();
    body.push_back(Line::plain("No approval handler is attached — steps tagged", kDim));
    body.push_back(Line::plain("RequiresHumanApproval will be denied (fail-closed).", kDim));
  } else if (std::holds_alternative<ForkRunning>(popup.phase)) {
    look = PopupLook{.percent_x = 80,
                     .percent_y = 65,
                     .border = colors::yellow,
                     .title = "Fork-resume — running",
                     .hint = "(working — Esc to dismiss popup; fork keeps running)"};
    body.push_back(Line::plain(fmt::format("Forking from {}", popup.fork_at_step)));
    body.push_back(Line::plain("Re-executing downstream steps… this may take a while.", kDim));
    body.emplace_back();
    if (popup.live_events.empty()) {
      body.push_back(Line::plain("(waiting for new stream to appear…)", kDim.with(kItalic)));
    } else {
      body.push_back(Line::plain("— live log —", kDim));
      // Only the newest 14 live events are listed: with 20 events the log starts at index 6.
      const std::size_t first = popup.live_events.size() > 14 ? popup.live_events.size() - 14 : 0;
      // Taken over all live events, because i indexes the whole list, not just the shown tail.
      const std::vector<std::string> tools = tool_names_of(popup.live_events);
      for (std::size_t i = first; i < popup.live_events.size(); ++i) {
        body.push_back(live_log_line(popup.live_events[i], tools[i]));
      }
    }
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    look = PopupLook{.percent_x = 70,
                     .percent_y = 40,
                     .border = colors::green,
                     .title = "Fork-resume — done",
                     .hint = "[Enter] open new run   [Esc] dismiss"};
    body.push_back(Line::plain(done->note, fg(colors::green)));
    body.emplace_back();
    body.push_back(Line::plain(cut(done->new_stream_id, 60), kDim));
  } else if (const auto* failed = std::get_if<ForkFailed>(&popup.phase)) {
    look = PopupLook{.percent_x = 70,
                     .percent_y = 40,
                     .border = colors::red,
                     .title = "Fork-resume — failed",
                     .hint = "[Enter/Esc] dismiss"};
    body.push_back(Line::plain(failed->error_text, fg(colors::red)));
  }
  body.emplace_back();
  body.push_back(Line::plain(look.hint, kDim.with(kItalic)));

  // buf.reset clears the popup rectangle first, so the panels drawn earlier do not show through
  // its blank cells.
  const Rect rect = popup_area(look.percent_x, look.percent_y, buf.area());
  buf.reset(rect);
  const Rect inner = Block{Line::plain(look.title), fg(look.border).with(kBold)}.render(buf, rect);
  Paragraph{std::move(body)}.render(buf, inner);
}

}  // namespace

Rect popup_area(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
  const auto thirds = [](std::uint16_t p) {
    // Each side gets half of what remains: 70 gives 15/70/15, while an odd remainder such as 65
    // gives 17/65/17 and loses one percent to integer division.
    const auto side = static_cast<std::uint16_t>((100 - p) / 2);
    return std::array<Constraint, 3>{Constraint::percentage(side), Constraint::percentage(p),
                                     Constraint::percentage(side)};
  };
  const auto rows = thirds(percent_y);
  const Rect middle = split(area, Direction::Vertical, rows)[1];
  const auto cols = thirds(percent_x);
  return split(middle, Direction::Horizontal, cols)[1];
}

void draw_observe_ui(Buffer& buf, const ObserveApp& app) {
  // The bottom row, one line high, holds the help; everything above goes to the panels.
  const Constraint rows[] = {Constraint::min(1), Constraint::length(1)};
  const auto screen = split(buf.area(), Direction::Vertical, rows);
  const Constraint cols[] = {Constraint::percentage(28), Constraint::percentage(32),
                             Constraint::percentage(40)};
  // Runs, Pipeline and Events take 28, 32 and 40 percent of the width, left to right.
  const auto panels = split(screen[0], Direction::Horizontal, cols);
  draw_runs(buf, panels[0], app);
  draw_pipeline(buf, panels[1], app);
  draw_events(buf, panels[2], app);
  draw_help(buf, screen[1], app);
  // Drawn last so the popup covers the panels beneath it.
  if (app.fork_popup) draw_popup(buf, *app.fork_popup);
}

}  // namespace velk::cli::observe
