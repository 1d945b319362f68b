#!/usr/bin/python3
"""Failover benchmark: the real orvalen binary in a pseudo-terminal on node 1 of the
two-node test cluster (scripts/test-cluster), node 2 in rabbitmq.failover_urls, and
orvalen-feed publishing tagged alerts through node 2 at a steady rate.

Each run stops node 1's application (rabbitmqctl stop_app) while alerts flow and
measures the time from the start of that command to the first alert drawn that was
sent after it returned (node 1 is down by then), i.e. on the queue orvalen set up
again on node 2. As the baseline, measured the same
way in the same session: node 1 stays up and only orvalen's connections to it are
closed (close_all_user_connections) and orvalen, configured without failover URLs,
reconnects to the node it was on; both pay the same 5-second pause before the next
attempt.

Usage: failover.py --build DIR --out DIR --cluster DIR [--runs N] [--rate N]
Writes DIR/failover.md.
"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import EXCHANGE, Feed, Terminal, read_send_log, unwind_on_signals  # noqa: E402

USER, PASSWORD = "orvalen-source", "source-secret"
LOG = "/tmp/orvalen.log"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def as_user(url):
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{USER}:{PASSWORD}@{rest.split('@', 1)[-1]}"


def ctl(cluster, node, *args):
    subprocess.run([os.path.join(cluster, f"node{node}", "rabbitmqctl"), *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def logged_loss(offset):
    """CLOCK_MONOTONIC ns of the first loss of the broker connection orvalen logged
    after |offset| in its log, or None."""
    with open(LOG, "rb") as f:
        f.seek(offset)
        text = ANSI.sub("", f.read().decode(errors="replace"))
    for line in text.splitlines():
        if "orvalen_core::consumer: Consumer" in line and (
                "error" in line or "stream ended" in line):
            stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            stamp = stamp.replace(tzinfo=datetime.timezone.utc)
            wall_ns = int(stamp.timestamp()) * 10**9 + stamp.microsecond * 1000
            return wall_ns - (time.time_ns() - time.monotonic_ns())
    return None


def run_once(build, work, cluster, urls, rate, mode):
    """Seconds from the disturbance to the first alert drawn that was sent after it."""
    for node in (1, 2):
        ctl(cluster, node, "start_app")
    config = os.path.join(work, "orvalen.toml")
    # The baseline is the program as it is without the setting: one node.
    failover = f'failover_urls = ["{as_user(urls[1])}"]\n' if mode == "failover" else ""
    with open(config, "w") as f:
        f.write(f'[agent]\n[rabbitmq]\nurl = "{as_user(urls[0])}"\n{failover}'
                "[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
                'display_lines = 3\ndisplay_mode = "compact"\n')
    send_log = os.path.join(work, "sent.log")
    if os.path.exists(send_log):
        os.unlink(send_log)
    term = Terminal(build, config)
    feed = None
    try:
        # The program's queue is bound before the feed starts.
        term.drain(3.0)
        feed = Feed(build, ["--generate", "--tag-symbols", "--count", "0", "--rate", str(rate),
                            "--send-log", send_log, "--transport", "broker", "--broker-url",
                            urls[1], "--exchange", EXCHANGE, "--no-wait"])
        if not term.wait_for(lambda: len(term.seen) >= 5, 20):
            raise RuntimeError("orvalen drew nothing before the disturbance")
        term.drain(1.0)
        if mode == "failover":
            command = [os.path.join(cluster, "node1", "rabbitmqctl"), "stop_app"]
        else:
            command = [os.path.join(cluster, "node1", "rabbitmqctl"),
                       "close_all_user_connections", USER, "bench"]
        log_from = os.path.getsize(LOG) if os.path.exists(LOG) else 0
        started = time.monotonic_ns()
        # The terminal is read while the command runs: a full pseudo-terminal would
        # hold orvalen's writes.
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None:
            term.pump(0.05)
        # Until the command returns the old connection may still deliver: only what
        # was sent after it can have come the new way.
        returned = time.monotonic_ns()

        def first_after():
            sent = read_send_log(send_log)
            after = [seen for symbol, seen in term.seen.items()
                     if sent.get(symbol, 0) > returned]
            return min(after) if after else None

        if not term.wait_for(lambda: first_after() is not None, 60):
            raise RuntimeError(f"nothing drawn within 60 s of the {mode}")
        first = first_after()
        lost = logged_loss(log_from)
        return ((first - started) / 1e9, (returned - started) / 1e9,
                (first - lost) / 1e9 if lost else float("nan"))
    finally:
        if feed:
            feed.stop()
        term.quit()
        for node in (1, 2):
            ctl(cluster, node, "start_app")


def main():
    unwind_on_signals()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cluster", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rate", type=int, default=50)
    args = parser.parse_args()
    with open(os.path.join(args.cluster, "urls")) as f:
        urls = [line.strip() for line in f if line.strip()]

    results = {"failover": [], "reconnect": []}
    commands = {"failover": [], "reconnect": []}
    losses = {"failover": [], "reconnect": []}
    with tempfile.TemporaryDirectory(prefix="orvalen-failover-") as work:
        for run in range(args.runs):
            for mode in ("reconnect", "failover"):
                began = time.monotonic()
                seconds, command, loss = run_once(args.build, work, args.cluster, urls, args.rate,
                                                  mode)
                results[mode].append(seconds)
                commands[mode].append(command)
                losses[mode].append(loss)
                print(f"run {run + 1} {mode}: {seconds:.3f} s (command {command:.3f} s, from the "
                      f"loss {loss:.3f} s, run {time.monotonic() - began:.1f} s)", flush=True)

    def row(name, values):
        cells = " | ".join(f"{v:.2f}" for v in values)
        return (f"| {name} | {cells} | {statistics.median(values):.2f} | {min(values):.2f} "
                f"| {max(values):.2f} |")

    median_failover = statistics.median(results["failover"])
    median_reconnect = statistics.median(results["reconnect"])
    loss_failover = statistics.median(losses["failover"])
    loss_reconnect = statistics.median(losses["reconnect"])
    runs = " | ".join(str(i + 1) for i in range(args.runs))
    lines = [
        "# Failover figures",
        "",
        "Written by `bench/run-failover`. The real binary in a pseudo-terminal on node 1 of",
        "the two-node test cluster with node 2 in `rabbitmq.failover_urls`; orvalen-feed",
        f"publishes {args.rate} tagged alerts a second through node 2. Each figure is the time",
        "from the start of the disturbance (the rabbitmqctl command) to the first alert drawn",
        "that was sent after the command returned, when the old connection was gone.",
        "",
        "- failover: `rabbitmqctl stop_app` on node 1; orvalen moves to node 2 and sets its",
        "  queue up again there.",
        "- reconnect (baseline): orvalen on node 1 without failover URLs; node 1 stays up,",
        "  `close_all_user_connections` closes orvalen's connection and orvalen reconnects",
        "  to node 1, where its queue still is.",
        "",
        "Both include the 5-second pause before the next connection attempt. The broker",
        "closes orvalen's connection near the end of each command (most of a command's time",
        "is the start of rabbitmqctl itself), so the rows \"from the lost connection\" start",
        "at the time orvalen logged the loss: the pause, one connect, the queue set-up and",
        "the next redraw tick (100 ms here).",
        "",
        f"| seconds | {runs} | median | min | max |",
        "|---|" + "---|" * (args.runs + 3),
        row("failover", results["failover"]),
        row("reconnect (baseline)", results["reconnect"]),
        row("stop_app itself", commands["failover"]),
        row("close_all_user_connections itself", commands["reconnect"]),
        row("failover, from the lost connection", losses["failover"]),
        row("reconnect, from the lost connection", losses["reconnect"]),
        "",
        f"Failover / reconnect, medians: {median_failover / median_reconnect:.2f} from the "
        f"disturbance, {loss_failover / loss_reconnect:.2f} from the lost connection. Past the "
        f"5-second pause the failover takes {(loss_failover - 5) * 1000:.0f} ms (median) to "
        "the first alert drawn from node 2.",
    ]
    with open(os.path.join(args.out, "failover.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
