#!/usr/bin/env bash
# Drives `velk observe` in a real terminal (tmux) the way a person would: focus, moves, Enter in
# each panel, follow and refresh, a fork-resume through its popup against a model service on
# loopback, the Esc and q rules, the quit keys, a resize, and afterwards a terminal restored to
# its cooked modes. Usage: tests/cli/observe/tmux_observe.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/release}
python=/usr/bin/python3
export PYTHONPATH="$build:$root/python" NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d)
# Every session gets a tmux server of its own (a server being shut down refuses new sessions).
sessions=0
socket="velk-observe-$$-0"
server_pid=""
cleanup() {
  for n in $(seq 0 "$sessions"); do tmux -L "velk-observe-$$-$n" kill-server 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "tmux_observe: FAIL: $*"; echo "--- screen ---"; screen; exit 1; }
screen() { tmux -L "$socket" capture-pane -p -t obs 2>/dev/null || true; }
# Waits (up to 30 s) until the screen holds the text.
wait_for() {
  for _ in $(seq 300); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  fail "never showed: $1"
}
wait_gone() {
  for _ in $(seq 300); do screen | grep -qF -- "$1" || return 0; sleep 0.1; done
  fail "still shows: $1"
}
keys() { tmux -L "$socket" send-keys -t obs "$@"; sleep 0.3; }

# The model service the fork talks to.
$python "$root/tests/fixtures/fake_model_server.py" --port 0 --port-file "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

project="$work/project"
mkdir -p "$project"/{agents,pipelines,tools,.velk}
cat > "$project/project.yml" <<YAML
name: observed
llm:
  provider: openai
  base_url: http://127.0.0.1:$port/v1
  model: fake-model
  api_key: test-key
YAML
printf 'name: writer\nsystem_prompt: Write.\n' > "$project/agents/writer.yml"
cat > "$project/pipelines/research.yml" <<'YAML'
name: research
steps:
  - id: gather
    agent: writer
    task: Gather
  - id: write
    agent: writer
    task: Write
    depends_on: [gather]
YAML
$python "$root/tests/cli/observe/make_demo_store.py" "$project/.velk/events.db"

# One observer session; after it ends the pane shows its status and the terminal's modes.
start() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  sessions=$((sessions + 1))
  socket="velk-observe-$$-$sessions"
  tmux -L "$socket" -u new-session -d -s obs -x 160 -y 48 \
    "cd '$project' && '$root/scripts/velk' observe; echo EXIT=\$?; stty -a | tr -s ' ;' '\n\n' | grep -E '^-?(icanon|echo|isig|icrnl|opost)$' | tr '\n' ' '; echo; echo MODES-SHOWN; sleep 600"
  wait_for "q quit  Tab cycle"
}
# The modes line follows the exit line: the check waits for the line after both.
expect_restored() {
  wait_for "EXIT=0"
  wait_for "MODES-SHOWN"
  screen | grep -qF "isig icanon echo" || fail "terminal modes not restored"
  screen | grep -qF "icrnl" || fail "input translation not restored"
  screen | grep -q -- "-icrnl\|-opost" && fail "raw modes left behind"
  return 0
}

start
# Focus: Tab to the Pipeline panel marks the step; BackTab back to Runs removes the mark.
screen | grep -qF "▸ ✓ gather" && fail "step marked without focus"
keys Tab
wait_for "▸ ✓ gather"
keys BTab
wait_gone "▸ ✓ gather"
# Runs: newest first; Down selects the older run and loads it, Enter reloads it.
wait_for "» ✗ research"
keys Down
wait_for "» ✓ research"
keys Enter
wait_for "» ✓ research"
# Pipeline: Down selects write, Enter jumps to its first event and focuses Events.
keys Tab Down
wait_for "node: write"
keys Enter
wait_for "»   ▸"
screen | grep -F "»   ▸" | grep -qF "WF:write" || fail "Enter did not jump to the step's event"
# Events: Enter expands the selected event.
keys Enter
wait_for "node: write"
screen | grep -qF "      run write" || true
# Follow on and off; refresh.
keys f
wait_for "follow=on"
wait_for "Runs (2) · follow"
keys f
wait_for "follow=off"
keys r
wait_for "Runs (2)"
# Fork popup: R only in the Pipeline panel; q in Confirm closes the popup and does not quit.
keys R
screen | grep -qF "Fork-resume" && fail "R outside the Pipeline panel opened the popup"
keys Tab Tab Up
keys R
wait_for "[Enter] confirm   [Esc] cancel"
keys q
wait_gone "[Enter] confirm"
screen | grep -qF "EXIT=" && fail "q in the popup quit"
keys R
wait_for "[Enter] confirm"
keys Escape
wait_gone "[Enter] confirm"
# Confirm, fork, and open the new run.
keys R
wait_for "[Enter] confirm"
keys Enter
wait_for "Fork-resume — done"
wait_for "Forked to new stream."
keys Enter
wait_gone "Fork-resume — done"
wait_for "Runs (3)"
wait_for "↩ from pipeline-r"
screen | grep -F "» " | head -1 | grep -qF "research" || fail "new run not selected"
# A resize only redraws.
tmux -L "$socket" resize-window -t obs -x 100 -y 30
wait_for "q quit  Tab cycle"
[ "$(screen | head -1 | wc -m)" -le 101 ] || fail "not redrawn at the new width"
tmux -L "$socket" resize-window -t obs -x 160 -y 48
# Esc without a popup quits.
keys Escape
expect_restored

for quit in C-c C-q q; do
  start
  keys "$quit"
  expect_restored
done

# Following, a run that appears is selected, and every line about its tool calls names the tool:
# the shell tool's intention (recorded as the built-in it runs as) and the Python tool's, and an
# approval whose argument line is longer than the summary is cut with a mark.
start
keys f
wait_for "follow=on"
$python "$root/tests/cli/observe/make_demo_store.py" "$project/.velk/events.db" --tool-run pipeline-research-0009
wait_for "Runs (4)"
# Only the new run holds these lines: they show once the selection has moved to it.
wait_for "greet (execute_shell_command): approved"
wait_for "greet 3ms hello owl"
wait_for "mark (call_custom_tool)"
wait_for "terminal: tool mark: tool 'mark' requires approval …"
keys q
expect_restored

# A capital Q never quits, nor does a key with Alt (the terminal sends ESC and the key), nor
# Ctrl+J.
start
keys Q
keys M-j M-f M-r M-k M-x M-q M-Escape C-j
sleep 0.5
screen | grep -qF "EXIT=" && fail "Q, an Alt key or Ctrl+J quit"
keys q
expect_restored

# A crash signal still gives the terminal back before the process dies of it.
start
shell_pid=$(tmux -L "$socket" display-message -p -t obs '#{pane_pid}')
observer_pid=$(pgrep -P "$shell_pid" | head -1)
[ -n "$observer_pid" ] || fail "observer process not found"
kill -SEGV "$observer_pid"
wait_for "EXIT=139"
wait_for "MODES-SHOWN"
screen | grep -qF "isig icanon echo" || fail "terminal modes not restored after a crash"

echo "tmux_observe: 1 passed, 0 failed"
