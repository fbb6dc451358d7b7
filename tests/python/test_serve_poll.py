"""`velk serve` with an `http_poll` input killed with SIGKILL in the middle of a page, oldest
first or newest first, whose items carry a counter that changes at every poll: after a restart
every item is recorded, requested and run exactly once."""
import collections
import json
import os
import signal
import sqlite3
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest

from test_serve import Service, completions, free_port, wait_until, write_project

ITEMS = 300


class Feed:
    """A JSON feed on 127.0.0.1 of ITEMS items, all those past the `after` parameter at once; each
    item carries the number of polls so far, so its text changes at every poll."""

    def __init__(self, newest_first):
        feed = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                after = int(parse_qs(urlparse(self.path).query).get("after", ["0"])[0])
                with feed.lock:
                    feed.polls += 1
                    polls = feed.polls
                items = [{"id": n, "thread": f"item-{n}", "text": f"text {n}", "polls": polls}
                         for n in range(1, ITEMS + 1) if n > after]
                if feed.newest_first:
                    items.reverse()
                body = json.dumps({"items": items}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.newest_first = newest_first
        self.polls = 0
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/feed"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def kinds_by_thread(store_path):
    """{stream: Counter of kind tags} read straight from the file, with no lock taken."""
    db = sqlite3.connect(f"file:{store_path}?mode=ro", uri=True, timeout=30)
    try:
        rows = db.execute("SELECT stream_id, kind_tag FROM events").fetchall()
    finally:
        db.close()
    found = collections.defaultdict(collections.Counter)
    for stream, kind in rows:
        found[stream][kind] += 1
    return found


def messages(store_path):
    try:
        return sum(k["user_message_received"] for k in kinds_by_thread(store_path).values())
    except sqlite3.Error:
        return 0


def write_poll_project(root, model_url, feed_url, cursor_param):
    write_project(root, model_url, free_port(), extra_connectors=f"""  - type: http_poll
    name: feed
    url: {feed_url}
    interval_secs: 1
    extract: {{items: "$.items[*]", stream_id: "$.thread", content: "$.text"}}
    cursor: {{param: {cursor_param}, from_item: "$.id"}}
    pipeline: echo
""")


def kill_at_then_restart(root, store_path, recorded, timeout):
    """Starts serve, kills its group once `recorded` messages are on record, and starts it again."""
    first = Service(root)
    first.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    wait_until(lambda: messages(store_path) >= recorded, timeout=timeout)
    os.killpg(first.proc.pid, signal.SIGKILL)
    first.proc.wait(timeout=30)
    for r in first.readers:
        r.join(timeout=10)
    at_kill = messages(store_path)
    second = Service(root)
    second.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    return second, at_kill


def assert_each_item_recorded_and_run_once(store_path, total):
    found = kinds_by_thread(store_path)
    items = {f"item-{n}" for n in range(1, total + 1)}
    wrong = {t: dict(found[t]) for t in items
             if found[t]["user_message_received"] != 1 or found[t]["pipeline_requested"] != 1}
    assert not wrong, list(wrong.items())[:5]
    done = completions(store_path)
    assert set(done) >= items
    twice = {t: runs for t, runs in done.items() if len(runs) != 1}
    assert not twice, list(twice.items())[:5]


@pytest.mark.parametrize("newest_first", [False, True], ids=["oldest first", "newest first"])
def test_a_kill_in_the_middle_of_a_page_records_and_runs_each_item_once(
        tmp_path, fake_model_server, newest_first):
    feed = Feed(newest_first)
    try:
        write_poll_project(tmp_path, fake_model_server.url, feed.url, "after")
        store_path = str(tmp_path / ".velk" / "events.db")
        second, at_kill = kill_at_then_restart(tmp_path, store_path, ITEMS // 4, timeout=60)
        assert at_kill < ITEMS, "the page was taken whole before the kill"
        wait_until(lambda: len(completions(store_path)) >= ITEMS, timeout=240)
        time.sleep(2)  # two more polls, which must add nothing
        status, _ = second.stop()
        assert status == 0, "".join(second.err)

        assert_each_item_recorded_and_run_once(store_path, ITEMS)
        print(f"killed at {at_kill} of {ITEMS} items; each recorded and run once")
    finally:
        feed.close()


class GrowingFeed:
    """A feed on 127.0.0.1 that gains GROW items at each poll, up to TOTAL, and returns either
    every item from the `since` parameter on, that item included ("inclusive"), or its latest
    LATEST items whatever the parameter ("latest"): each poll returns items taken before."""
    TOTAL, GROW, LATEST = 200, 20, 40

    def __init__(self, mode):
        feed = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                since = int(parse_qs(urlparse(self.path).query).get("since", ["0"])[0])
                with feed.lock:
                    feed.polls += 1
                    last = min(feed.TOTAL, feed.GROW * feed.polls)
                ids = range(1, last + 1)
                if mode == "inclusive":
                    ids = [n for n in ids if n >= since]
                else:
                    ids = list(ids)[-feed.LATEST:]
                items = [{"id": n, "thread": f"item-{n}", "text": f"text {n}"} for n in ids]
                body = json.dumps({"items": items}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.polls = 0
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/feed"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def poll_count(self):
        with self.lock:
            return self.polls

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("mode", ["inclusive", "latest"])
def test_items_a_feed_returns_again_are_recorded_and_run_once_across_a_kill(
        tmp_path, fake_model_server, mode):
    feed = GrowingFeed(mode)
    total = GrowingFeed.TOTAL
    try:
        write_poll_project(tmp_path, fake_model_server.url, feed.url, "since")
        store_path = str(tmp_path / ".velk" / "events.db")
        second, _ = kill_at_then_restart(tmp_path, store_path, total // 3, timeout=120)
        wait_until(lambda: len(completions(store_path)) >= total, timeout=240)
        # Two more polls of the whole feed, which must add nothing.
        polled = feed.poll_count()
        wait_until(lambda: feed.poll_count() >= polled + 2, timeout=60)
        status, _ = second.stop()
        assert status == 0, "".join(second.err)

        assert_each_item_recorded_and_run_once(store_path, total)
    finally:
        feed.close()
