#!/usr/bin/python3
"""End-to-end benchmark: alerts from orvalen-feed through the real orvalen binary,
which draws them in a pseudo-terminal.

For each transport (ws, quic, broker) the feed sends N tagged alerts (each with a
unique symbol, its send time in a log); the harness reads the terminal, notes when
each symbol first appears, and reports alerts per second, send-to-render latency
p50/p99/max, CPU time per alert and peak RSS of orvalen. It also measures the idle
CPU of a connected orvalen at the default 500 ms tick and its RSS with 1000 rows
held, and runs the baselines on the same feed: a Python websockets client and a
python3-pika consumer that only decode, and a C++ reader with the program's own
WebSocket client and decoder that only decodes (and, to show the feed's pace, one that
decodes nothing).

It also runs orvalen in a slow terminal: a pseudo-terminal whose reader takes only
--slow-read-rate bytes a second while the feed sends --latency-rate alerts a second over
WebSocket for --slow-seconds, and reports, second by second, how far the newest alert
on screen is behind the newest sent, and orvalen's RSS.

Usage: end_to_end.py --build DIR --out DIR [--count N] [--amqp-url URL]
Writes DIR/end_to_end.md (a Markdown table) and DIR/end_to_end.png (gnuplot).
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = re.compile(rb"Z[0-9A-Z]{5,7}")
# Every redraw of the box starts by moving the cursor up over it.
FRAME = re.compile(rb"\x1b\[[0-9]+A")
EXCHANGE = "vantrelle.alerts.evaluated"
# Debian's interpreter, which has python3-websockets and python3-pika.
PYTHON = "/usr/bin/python3"


def proc_cpu_ns(pid):
    """CPU time of every thread of |pid| so far, in nanoseconds (scheduler accounting)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def proc_kernel_ticks(pid):
    """(user, kernel) clock ticks of every thread of |pid| so far. The kernel keeps the
    split by sampling, in ticks: it is a share, good over a burst, not a timing."""
    user = kernel = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user, kernel = user + int(fields[11]), kernel + int(fields[12])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return user, kernel


def kernel_share(before, after):
    user, kernel = after[0] - before[0], after[1] - before[1]
    return kernel / (user + kernel) * 100 if user + kernel > 0 else float("nan")


def proc_status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def unwind_on_signals():
    """SIGTERM and SIGHUP end a run as Ctrl+C does: through every finally and with
    block, so the programs stop and the work directory goes. Later ones are ignored,
    so the clean-up itself is not cut short."""
    def leave(signum, _frame):
        for other in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(other, signal.SIG_IGN)
        sys.exit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, leave)


class Feed:
    """orvalen-feed in the background; its "ready <url>" line is awaited."""

    def __init__(self, build, args, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen([os.path.join(build, "orvalen-feed"), *args],
                                     stdout=subprocess.PIPE, stderr=stderr)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("ready"):
            raise RuntimeError(f"orvalen-feed did not start: {line!r}")
        self.address = line.split(" ", 1)[1] if " " in line else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Terminal:
    """The orvalen binary in a 120x40 pseudo-terminal."""

    bytes_read = 0  # everything read from the terminal so far
    frames = 0  # redraws begun so far

    def __init__(self, build, config):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(os.path.join(build, "orvalen"), ["orvalen", "--config", config])
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.pid, self.fd = pid, fd
        self.seen = {}  # symbol -> CLOCK_MONOTONIC ns of its first appearance
        self.tail = b""

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 1 << 16)
        except OSError:
            return False
        now = time.monotonic_ns()
        data = self.tail + chunk
        for match in TAG.finditer(data):
            self.seen.setdefault(match.group().decode(), now)
        self.bytes_read += len(chunk)
        # A frame start that began in the tail was counted with the previous chunk.
        self.frames += sum(1 for m in FRAME.finditer(data) if m.end() > len(self.tail))
        self.tail = data[-8:]
        return True

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                return False
            self.pump(0.05)
        return True

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(0.05)

    def quit(self):
        os.write(self.fd, b"q")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.pump(0.05)
            done, _ = os.waitpid(self.pid, os.WNOHANG)
            if done:
                return
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


class SlowTerminal(Terminal):
    """orvalen in the same pseudo-terminal, read by a reader that takes at most
    |bytes_per_s| a second, as a modest ssh link or a slow emulator does."""

    def __init__(self, build, config, bytes_per_s):
        super().__init__(build, config)
        self.bytes_per_s = bytes_per_s
        self.allowance = 0.0
        self.last = time.monotonic()

    def pump(self, timeout):
        now = time.monotonic()
        # At most a tenth of a second's worth saved up, so reading stays smooth.
        self.allowance = min(self.allowance + (now - self.last) * self.bytes_per_s,
                             self.bytes_per_s / 10)
        self.last = now
        if self.allowance < 1:
            time.sleep(min(timeout, 0.005))
            return False
        ready, _, _ = select.select([self.fd], [], [], min(timeout, 0.005))
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, int(self.allowance))
        except OSError:
            return False
        self.allowance -= len(chunk)
        stamp = time.monotonic_ns()
        data = self.tail + chunk
        for match in TAG.finditer(data):
            self.seen.setdefault(match.group().decode(), stamp)
        self.bytes_read += len(chunk)
        self.frames += sum(1 for m in FRAME.finditer(data) if m.end() > len(self.tail))
        self.tail = data[-8:]
        return True


def slow_terminal(build, work, seconds, rate, bytes_per_s):
    """orvalen over WebSocket at |rate| alerts/s for |seconds| in a terminal read at
    |bytes_per_s|. Returns one sample a second: seconds since the first alert was sent,
    how far the newest alert on screen is behind the newest sent (seconds of send time
    and alerts), and RSS in kB; and whether the program stopped on SIGTERM in time."""
    send_log = os.path.join(work, "sent-slow.log")
    if os.path.exists(send_log):
        os.unlink(send_log)
    count = int(seconds * rate)
    feed = Feed(build, feed_args("ws", work, count, rate, None, send_log))
    config = write_config(work, "ws", feed.address, "", None)
    term = SlowTerminal(build, config, bytes_per_s)
    rss, stopped_s = [], float("nan")
    try:
        term.wait_for(lambda: len(term.seen) >= 1, 30)
        start = time.monotonic_ns()
        next_sample = time.monotonic()
        while time.monotonic_ns() - start < seconds * 1e9:
            if time.monotonic() >= next_sample:
                rss.append((time.monotonic_ns(), proc_status_kb(term.pid, "VmRSS")))
                next_sample += 1.0
            term.pump(0.01)
        # A stop while the terminal still lags: it must not wait on the terminal.
        asked = time.monotonic()
        os.kill(term.pid, signal.SIGTERM)
        while time.monotonic() - asked < 10:
            done, _ = os.waitpid(term.pid, os.WNOHANG)
            if done:
                stopped_s = time.monotonic() - asked
                break
            term.pump(0.01)
    finally:
        if stopped_s != stopped_s:
            os.kill(term.pid, signal.SIGKILL)
            os.waitpid(term.pid, 0)
        feed.stop()
    sent = sorted(read_send_log(send_log).items(), key=lambda kv: kv[1])
    index = {symbol: i for i, (symbol, _) in enumerate(sent)}
    shown = sorted((t, index[s]) for s, t in term.seen.items() if s in index)
    samples, newest, k, j = [], -1, 0, 0
    first_sent = sent[0][1] if sent else 0
    for at, kb in rss:
        while k < len(shown) and shown[k][0] <= at:
            newest = max(newest, shown[k][1])
            k += 1
        while j < len(sent) and sent[j][1] <= at:
            j += 1
        if j == 0 or newest < 0:
            continue
        behind_alerts = (j - 1) - newest
        behind_s = (sent[j - 1][1] - sent[newest][1]) / 1e9
        samples.append(((at - first_sent) / 1e9, behind_s, behind_alerts, kb))
    return {"samples": samples, "stopped_s": stopped_s, "frames": term.frames,
            "bytes": term.bytes_read}


def slow_terminal_lines(slow, seconds, rate, bytes_per_s, every=5):
    """Markdown: the slow terminal's samples every |every| seconds, and a summary."""
    samples = slow["samples"]
    lines = [f"orvalen over WebSocket, {rate} alerts/s for {seconds} s, in a pseudo-terminal "
             f"read at {bytes_per_s / 1000:.0f} KB/s (compact, 3 lines). \"Behind\" is how "
             "far the newest alert on screen is behind the newest sent: in send time and in "
             "alerts.", "",
             "| time s | behind s | behind alerts | RSS MB |", "|---:|---:|---:|---:|"]
    for i, (t, behind_s, behind_n, kb) in enumerate(samples):
        if i % every == 0 or i == len(samples) - 1:
            lines.append(f"| {t:.0f} | {behind_s:.2f} | {behind_n} | {kb / 1024:.1f} |")
    if samples:
        # RSS growth from the 10th second on, once start-up and the first rows are in.
        warm = samples[min(len(samples) - 1, 10)][3]
        worst = max(s[1] for s in samples)
        late = [s[1] for s in samples[len(samples) // 2:]]
        lines += ["",
                  f"- Behind: at most {worst:.2f} s; over the second half at most "
                  f"{max(late):.2f} s; at the end {samples[-1][1]:.2f} s "
                  f"({samples[-1][2]} alerts).",
                  f"- RSS: {warm / 1024:.1f} MB at 10 s, {samples[-1][3] / 1024:.1f} MB at the "
                  f"end, growth {(samples[-1][3] - warm) / 1024:+.2f} MB; peak "
                  f"{max(s[3] for s in samples) / 1024:.1f} MB.",
                  f"- Frames read: {slow['frames']}, {slow['bytes'] / 1e6:.1f} MB in all.",
                  f"- SIGTERM with the terminal still behind: stopped after "
                  f"{fmt(slow['stopped_s'], 2)} s" +
                  ("" if slow["stopped_s"] == slow["stopped_s"] else " (still running after "
                   "10 s; killed)") + "."]
    return lines


class SendLogTail:
    """The feed's send log read as it grows: the symbols sent so far, in order."""

    def __init__(self, path):
        self.path, self.file, self.partial, self.order = path, None, "", []

    def poll(self):
        if self.file is None:
            if not os.path.exists(self.path):
                return self
            self.file = open(self.path)
        data = self.partial + self.file.read()
        lines = data.split("\n")
        self.partial = lines.pop()
        self.order += [line.split()[0] for line in lines if len(line.split()) >= 2]
        return self

    def close(self):
        if self.file is not None:
            self.file.close()


def newest_on_screen(term, log, count):
    """A predicate: all |count| alerts are sent and the last of them is on screen. A
    burst draws once per batch, so the alerts between frames never show; the last one
    always does, since the last frame shows the newest state."""
    return lambda: (len(log.poll().order) >= count and log.order[count - 1] in term.seen)


def read_send_log(path):
    sent = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                sent[parts[0]] = int(parts[1])
    return sent


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


def write_config(work, transport, feed_address, ca_file, amqp_url, max_alerts=1000, extra=""):
    """|extra|: TOML appended after the sections the run needs (more sections or tables)."""
    path = os.path.join(work, f"orvalen-{transport}.toml")
    lines = ["[agent]", "[connection]"]
    if transport == "ws":
        lines.append(f'websocket_url = "{feed_address}"')
    elif transport == "quic":
        lines += ['protocol = "quic"', f'quic_url = "{feed_address}"',
                  f'tls_ca_file = "{ca_file}"']
    lines += ["[rabbitmq]", f'url = "{amqp_url or ""}"', "[display]",
              f"max_alerts = {max_alerts}", "audio_alerts = false", "display_lines = 3",
              'display_mode = "compact"']
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + extra)
    return path


def feed_args(transport, work, count, rate, amqp_url, send_log):
    args = ["--generate", "--seed", "7", "--tag-symbols", "--count", str(count),
            "--rate", str(rate), "--ping-interval", "0"]
    if send_log:
        args += ["--send-log", send_log]
    return args + transport_args(transport, work, amqp_url)


def transport_args(transport, work, amqp_url):
    """orvalen-feed's options for |transport|: the broker's exchange, or a listener."""
    if transport == "broker":
        return ["--transport", "broker", "--broker-url", amqp_url, "--exchange", EXCHANGE,
                "--no-wait"]
    args = ["--transport", transport, "--listen", "127.0.0.1:0"]
    if transport == "quic":
        args += ["--ca-out", os.path.join(work, "feed-ca.pem")]
    return args


def run_orvalen(build, work, transport, count, rate, amqp_url, extra="", label=""):
    """Drives |count| alerts through orvalen; returns a result row. |extra| is more
    configuration (see write_config), |label| is added to the row's name."""
    send_log = os.path.join(work, f"sent-{transport}-{rate}.log")
    if os.path.exists(send_log):
        os.unlink(send_log)
    if transport == "broker":
        # The program's queue must be bound before anything is published.
        config = write_config(work, transport, "", "", amqp_url, extra=extra)
        term = Terminal(build, config)
        term.wait_for(lambda: False, 2.0)
        # The queue outlives each run and the baselines' feeds publish to the same
        # exchange with the same tags: what was left in it is drawn by now, and must
        # not count as this burst's.
        term.seen.clear()
        cpu0 = proc_cpu_ns(term.pid)
        feed = Feed(build, feed_args(transport, work, count, rate, amqp_url, send_log))
    else:
        feed = Feed(build, feed_args(transport, work, count, rate, amqp_url, send_log))
        config = write_config(work, transport, feed.address,
                              os.path.join(work, "feed-ca.pem"), amqp_url, extra=extra)
        term = Terminal(build, config)
        # Counted from the first alert on screen, as the baselines count from "ready":
        # start-up and connect stay out of the per-alert figure.
        term.wait_for(lambda: len(term.seen) >= 1, 30)
        cpu0 = proc_cpu_ns(term.pid)
    ticks0 = proc_kernel_ticks(term.pid)
    log = SendLogTail(send_log)
    shown0 = len(term.seen)
    try:
        complete = term.wait_for(newest_on_screen(term, log, count), 120)
        cpu = proc_cpu_ns(term.pid) - cpu0
        kernel_pct = kernel_share(ticks0, proc_kernel_ticks(term.pid))
        term.drain(0.2)
        peak_rss = proc_status_kb(term.pid, "VmHWM")
        frames, frame_bytes = term.frames, term.bytes_read / max(1, term.frames)
    finally:
        term.quit()
        feed.stop()
        log.close()
    sent = read_send_log(send_log)
    latencies = [(term.seen[s] - t) / 1e6 for s, t in sent.items() if s in term.seen]
    first_sent = min(sent.values()) if sent else 0
    # Every alert sent counts once the newest is on screen: those drawn over by a later
    # frame of the same batch were handled all the same.
    last_seen = max(term.seen[s] for s in sent if s in term.seen) if latencies else 0
    span = (last_seen - first_sent) / 1e9 if latencies else float("nan")
    handled = len(sent) if complete else len(latencies)
    return {
        "name": f"orvalen {transport}{label}",
        "received": handled,
        "shown": len(latencies),
        "sent": len(sent),
        "complete": complete,
        "rate": handled / span if span and span > 0 else float("nan"),
        "p50": percentile(latencies, 50),
        "p99": percentile(latencies, 99),
        "max": max(latencies) if latencies else float("nan"),
        "cpu_us": cpu / 1e3 / max(1, handled - shown0),
        "kernel_pct": kernel_pct,
        "rss_mb": peak_rss / 1024,
        "frames": frames,
        "frame_bytes": frame_bytes,
    }


def run_baseline(build, work, transport, count, amqp_url):
    """A Python client on the same feed and messages; throughput and CPU only. With
    |transport| "ws-cpp", the C++ reader that only decodes, with the program's own
    WebSocket client and decoder; "ws-read", the same reader decoding nothing."""
    if transport in ("ws-cpp", "ws-read"):
        feed = Feed(build, feed_args("ws", work, count, 0, amqp_url, None))
        read_only = ["--read-only"] if transport == "ws-read" else []
        client = subprocess.Popen([baseline_binary(build, "ws_decode_reader"), *read_only,
                                   feed.address, str(count)], stdout=subprocess.PIPE, text=True)
        name = ("C++ reader (the program's ws client, read only, nothing decoded)" if read_only
                else "C++ reader (the program's ws client and decoder, decode only)")
    elif transport == "ws":
        feed = Feed(build, feed_args("ws", work, count, 0, amqp_url, None))
        client = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "baselines", "ws_client.py"),
             feed.address, str(count)],
            stdout=subprocess.PIPE, text=True)
        name = "python websockets client (decode only)"
    else:
        client = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "baselines", "pika_consumer.py"),
             amqp_url, EXCHANGE, str(count)], stdout=subprocess.PIPE, text=True)
        client.stdout.readline()  # "ready": bound before anything is published
        feed = Feed(build, feed_args("broker", work, count, 0, amqp_url, None))
        name = "python pika consumer (json.loads + ack, prefetch 10)"
    try:
        out, _ = client.communicate(timeout=180)
    finally:
        feed.stop()
    fields = dict(kv.split("=") for kv in out.split() if "=" in kv)
    n = int(fields.get("count", 0))
    span = (int(fields.get("last_ns", 0)) - int(fields.get("first_ns", 0))) / 1e9
    return {"name": name, "received": n, "sent": count, "complete": n == count,
            "rate": n / span if span > 0 else float("nan"), "p50": float("nan"),
            "p99": float("nan"), "max": float("nan"),
            "cpu_us": int(fields.get("cpu_ns", 0)) / 1e3 / max(1, n), "rss_mb": float("nan"),
            "kernel_pct": (int(fields["sys_ns"]) / int(fields["cpu_ns"]) * 100
                           if int(fields.get("cpu_ns", 0)) > 0 and "sys_ns" in fields
                           else float("nan"))}


def idle_and_memory(build, work, amqp_url, details=None):
    """Idle CPU at the default tick over 10 s, and RSS with 1000 rows held. |details|,
    when given, receives the idle CPU time, wall time and redraws counted ("cpu_ns",
    "wall_ns", "ticks")."""
    send_log = os.path.join(work, "sent-idle.log")
    if os.path.exists(send_log):
        os.unlink(send_log)
    feed = Feed(build, feed_args("ws", work, 1000, 0, amqp_url, send_log))
    config = write_config(work, "ws", feed.address, "", amqp_url)  # the default tick
    term = Terminal(build, config)
    log = SendLogTail(send_log)
    try:
        term.wait_for(newest_on_screen(term, log, 1000), 60)
        term.drain(1.0)
        rss_1000 = proc_status_kb(term.pid, "VmRSS") / 1024
        cpu0 = proc_cpu_ns(term.pid)
        wall0 = time.monotonic_ns()
        frames0, bytes0 = term.frames, term.bytes_read
        term.drain(10.0)
        cpu, wall = proc_cpu_ns(term.pid) - cpu0, time.monotonic_ns() - wall0
        idle = cpu / wall * 100
        if details is not None:
            ticks = term.frames - frames0
            details.update(cpu_ns=cpu, wall_ns=wall, ticks=ticks,
                           frame_bytes=(term.bytes_read - bytes0) / max(1, ticks))
    finally:
        term.quit()
        feed.stop()
        log.close()
    return idle, rss_1000, len(log.order) if log.order[-1:] and log.order[-1] in term.seen else 0


class PtyProgram(Terminal):
    """Any command in the same 120x40 pseudo-terminal, read the same way as orvalen."""

    def __init__(self, argv):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.pid, self.fd = pid, fd
        self.seen = {}
        self.tail = b""


def baseline_binary(build, name):
    """A C baseline built from bench/baselines by CMake."""
    return os.path.join(build, "bench", name)


def idle_floor(build, work, frame_bytes, period_ms=500, seconds=10.0):
    """CPU per frame of the least an idle redraw can cost on this machine: one thread
    waking on a periodic timerfd and writing one frame of |frame_bytes| bytes to the
    same kind of pseudo-terminal, measured like orvalen's idle (threads' schedstat)."""
    term = PtyProgram([baseline_binary(build, "pty_ceiling"), str(round(frame_bytes)),
                       "1000000", os.path.join(work, "floor-times"), str(period_ms)])
    try:
        term.wait_for(lambda: term.frames >= 2, 10)
        cpu0, frames0 = proc_cpu_ns(term.pid), term.frames
        term.drain(seconds)
        cpu, frames = proc_cpu_ns(term.pid) - cpu0, term.frames - frames0
    finally:
        term.quit()
    return cpu / 1e3 / max(1, frames)


def run_ceiling(build, work, frame_bytes, count):
    """Frames per second that the harness drains from a pseudo-terminal when a tiny
    program writes |count| tagged frames of |frame_bytes| bytes as fast as it can."""
    times = os.path.join(work, "ceiling-times")
    term = PtyProgram([baseline_binary(build, "pty_ceiling"), str(round(frame_bytes)),
                       str(count), times])
    try:
        complete = term.wait_for(lambda: len(term.seen) >= count, 60)
        term.drain(0.1)
        # It waits for a byte before it exits: its CPU is all the frames' writes.
        cpu = proc_cpu_ns(term.pid)
    finally:
        term.quit()
    with open(times) as f:
        fields = dict(kv.split("=") for kv in f.read().split())
    span = (max(term.seen.values()) - int(fields["start_ns"])) / 1e9 if term.seen else 0
    return {"name": f"pty drain ceiling (frames of {round(frame_bytes)} bytes)",
            "received": min(count, len(term.seen)), "sent": count, "complete": complete,
            "rate": count / span if span > 0 else float("nan"), "p50": float("nan"),
            "p99": float("nan"), "max": float("nan"), "cpu_us": cpu / 1e3 / count,
            "rss_mb": float("nan")}


def run_c_broker_baseline(build, work, count, rate, amqp_url, handoff=False):
    """The plain C librabbitmq consumer (ack only) on the same feed. Alerts/s counts from
    the first publish, as for orvalen; at a steady rate it also logs receive times, for
    publish-to-receive latency. With |handoff| the consumer's connection thread hands each
    read's messages to a second thread and takes their acks back, as orvalen's does."""
    kind = "handoff" if handoff else "plain"
    send_log = os.path.join(work, f"sent-c-broker-{kind}-{rate}.log")
    receive_log = os.path.join(work, f"received-c-broker-{kind}-{rate}.log")
    for path in (send_log, receive_log):
        if os.path.exists(path):
            os.unlink(path)
    argv = [baseline_binary(build, "amqp_ack_consumer")] + (["--handoff"] if handoff else []) + [
        amqp_url, EXCHANGE, str(count)]
    client = subprocess.Popen(argv + ([receive_log] if rate else []), stdout=subprocess.PIPE,
                              text=True)
    client.stdout.readline()  # "ready": bound before anything is published
    feed = Feed(build, feed_args("broker", work, count, rate, amqp_url, send_log))
    try:
        out, _ = client.communicate(timeout=180)
    finally:
        feed.stop()
    fields = dict(kv.split("=") for kv in out.split() if "=" in kv)
    n = int(fields.get("count", 0))
    sent = read_send_log(send_log)
    received = read_send_log(receive_log) if rate else {}
    latencies = [(received[s] - t) / 1e6 for s, t in sent.items() if s in received]
    span = (int(fields.get("last_ns", 0)) - min(sent.values(), default=0)) / 1e9
    name = "C librabbitmq consumer, ack only, prefetch 10"
    if handoff:
        name += ", handing off to a second thread"
    return {"name": name, "received": n,
            "sent": len(sent), "complete": n == count,
            "rate": n / span if span > 0 else float("nan"),
            "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
            "max": max(latencies) if latencies else float("nan"),
            "cpu_us": int(fields.get("cpu_ns", 0)) / 1e3 / max(1, n), "rss_mb": float("nan")}


def parse_strace_summary(path):
    """Calls per system call from the table that `strace -c` writes."""
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return calls


def syscalls_per_alert(build, work, transport, count, amqp_url):
    """Runs a burst of |count| alerts through orvalen under `strace -f -c`; returns the
    calls of each system call per alert shown, and the alerts shown."""
    summary = os.path.join(work, f"strace-{transport}.txt")
    send_log = os.path.join(work, f"sent-strace-{transport}.log")
    if os.path.exists(send_log):
        os.unlink(send_log)

    def start_terminal(config):
        return PtyProgram(["strace", "-f", "-c", "-o", summary,
                           os.path.join(build, "orvalen"), "--config", config])

    if transport == "broker":
        term = start_terminal(write_config(work, transport, "", "", amqp_url))
        term.wait_for(lambda: False, 3.0)
        term.seen.clear()  # left in the queue by earlier runs, as in run_orvalen
        feed = Feed(build, feed_args(transport, work, count, 0, amqp_url, send_log))
    else:
        feed = Feed(build, feed_args(transport, work, count, 0, amqp_url, send_log))
        term = start_terminal(write_config(work, transport, feed.address,
                                           os.path.join(work, "feed-ca.pem"), amqp_url))
    log = SendLogTail(send_log)
    try:
        complete = term.wait_for(newest_on_screen(term, log, count), 300)
        term.drain(0.2)
    finally:
        term.quit()
        feed.stop()
        log.close()
    shown = count if complete else max(1, len(term.seen))
    return {name: n / shown for name, n in parse_strace_summary(summary).items()}, shown


def median_run(runs):
    """One row from repeated runs of the same thing: the median of each measured figure."""
    row = dict(runs[0])
    for key in ("rate", "cpu_us", "kernel_pct", "rss_mb", "frame_bytes"):
        values = [r[key] for r in runs if key in r and r[key] == r[key]]
        if values:
            row[key] = percentile(values, 50)
    row["received"] = min(r["received"] for r in runs)
    row["complete"] = all(r["complete"] for r in runs)
    return row


def target_rows(t):
    """The rows of the targets table from the figures gathered in |t|."""
    nan = float("nan")

    def ratio(a, b):
        return a / b if a == a and b == b and b else nan

    rows = []

    def add(figure, ours, base, unit, digits, target, kind, limit):
        if kind == "delta":
            value = ours - base if ours == ours and base == base else nan
            shown = "–" if value != value else f"{value:+.2f} ms"
        elif kind == "abs":
            value, shown = ours, "–"
        else:  # "le", "ge", and "info": a ratio shown without a target
            value = ratio(ours, base)
            shown = fmt(value, 2)
        met = "–" if value != value or kind == "info" else ("yes" if (value <= limit if kind != "ge"
                                                   else value >= limit) else "no")
        rows.append(f"| {figure} | {fmt(ours, digits)} {unit} | "
                    f"{fmt(base, digits) + ' ' + unit if base == base else '–'} | "
                    f"{shown} | {target} | {met} |")

    ws, quic, broker = t.get("ws", {}), t.get("quic", {}), t.get("broker", {})
    nan_row = {"cpu_us": nan, "rate": nan, "p99": nan}
    py_ws, ceiling = t.get("py_ws", nan_row), t.get("ceiling", nan_row)
    c_burst, c_paced = t.get("c_burst", nan_row), t.get("c_paced", nan_row)
    c_handoff, c_handoff_paced = t.get("c_handoff", nan_row), t.get("c_handoff_paced", nan_row)
    ws_paced, broker_paced = t.get("ws_paced", nan_row), t.get("broker_paced", nan_row)
    add("WebSocket CPU per alert, burst (vs Python decode-only client)",
        ws.get("cpu_us", nan), py_ws["cpu_us"], "µs", 1, "≤ 0.6×", "le", 0.6)
    # What the same client and decoder cost with nothing handed on or drawn.
    cpp_ws = t.get("cpp_ws", nan_row)
    add("WebSocket CPU per alert, burst (vs the C++ decode-only reader)",
        ws.get("cpu_us", nan), cpp_ws["cpu_us"], "µs", 1, "–", "info", 0)
    add("C++ decode-only reader's CPU per alert (vs Python decode-only client)",
        cpp_ws["cpu_us"], py_ws["cpu_us"], "µs", 1, "–", "info", 0)
    add("WebSocket alerts/s, burst (vs the C++ decode-only reader)", ws.get("rate", nan),
        cpp_ws["rate"], "/s", 0, "–", "info", 0)
    add("C++ decode-only reader's alerts/s (vs pty drain ceiling, frames/s)",
        cpp_ws["rate"], ceiling["rate"], "/s", 0, "–", "info", 0)
    # The same reader decoding nothing: how fast the feed sends, and the transport's share.
    cpp_read = t.get("cpp_read", nan_row)
    add("C++ read-only reader's alerts/s: the feed's pace (vs pty drain ceiling, frames/s)",
        cpp_read["rate"], ceiling["rate"], "/s", 0, "–", "info", 0)
    add("C++ read-only reader's CPU per alert (vs Python decode-only client)",
        cpp_read["cpu_us"], py_ws["cpu_us"], "µs", 1, "–", "info", 0)
    add("WebSocket alerts/s, burst, compact (vs pty drain ceiling, frames/s)",
        ws.get("rate", nan), ceiling["rate"], "/s", 0, "≥ 2.0×", "ge", 2.0)
    add(f"WebSocket p99 send-to-screen at {t['latency_rate']}/s", ws_paced["p99"], nan,
        "ms", 2, "≤ 1 ms", "abs", 1.0)
    if broker:
        add("Broker alerts/s, burst (vs C librabbitmq consumer)", broker.get("rate", nan),
            c_burst["rate"], "/s", 0, "≥ 1.0×", "ge", 1.0)
        add("Broker CPU per alert, burst (vs C consumer)", broker.get("cpu_us", nan),
            c_burst["cpu_us"], "µs", 1, "≤ 1.5×", "le", 1.5)
        # What one connection thread handing off to another costs, with nothing drawn.
        add("Broker CPU per alert, burst (vs C consumer handing off to a second thread)",
            broker.get("cpu_us", nan), c_handoff["cpu_us"], "µs", 1, "–", "info", 0)
        add(f"Broker CPU per alert at {t['latency_rate']}/s (vs C consumer at the same rate)",
            broker_paced["cpu_us"], c_paced["cpu_us"], "µs", 1, "≤ 2.5×", "le", 2.5)
        add(f"Broker p99 publish-to-screen at {t['latency_rate']}/s (vs C consumer's "
            "publish-to-receive)", broker_paced["p99"], c_paced["p99"], "ms", 2,
            "≤ +0.5 ms", "delta", 0.5)
        add(f"Broker CPU per alert at {t['latency_rate']}/s (vs C consumer handing off, same "
            "rate)", broker_paced["cpu_us"], c_handoff_paced["cpu_us"], "µs", 1, "–", "info", 0)
        add(f"Broker p99 publish-to-screen at {t['latency_rate']}/s (vs C consumer handing "
            "off, to receipt)", broker_paced["p99"], c_handoff_paced["p99"], "ms", 2, "–",
            "delta", 0.5)
    add("QUIC CPU per alert, burst (vs orvalen over WebSocket)", quic.get("cpu_us", nan),
        ws.get("cpu_us", nan), "µs", 1, "≤ 1.5×", "le", 1.5)
    add("Idle CPU per tick redraw (vs a bare timerfd + epoll + write loop in C)",
        t.get("tick_us", nan), t.get("floor_us", nan), "µs", 1, "≤ 1.3×", "le", 1.3)
    slow = t.get("slow")
    if slow and slow["samples"]:
        late = slow["samples"][len(slow["samples"]) // 2:]
        add(f"Slow terminal: newest alert on screen behind the newest sent, second half of "
            f"the run (worst)", max(x[1] for x in late), nan, "s", 2, "≤ 1 s, flat", "abs", 1.0)
        warm = slow["samples"][min(len(slow["samples"]) - 1, 10)][3]
        add("Slow terminal: RSS growth from 10 s to the end",
            (slow["samples"][-1][3] - warm) / 1024, nan, "MB", 2, "≤ 1 MB", "abs", 1.0)
    return rows


def syscall_table(per_alert, shown, top=8):
    """Markdown rows: the most frequent system calls per alert shown, per transport."""
    transports = list(per_alert)
    names = set()
    for calls in per_alert.values():
        names.update(sorted(calls, key=calls.get, reverse=True)[:top])
    names = sorted(names, key=lambda n: -max(c.get(n, 0) for c in per_alert.values()))
    lines = ["| system call | " + " | ".join(transports) + " |",
             "|---|" + "---:|" * len(transports)]
    for name in names:
        lines.append(f"| {name} | " + " | ".join(
            fmt(per_alert[tr].get(name, 0), 2) for tr in transports) + " |")
    lines.append("| **all calls** | " + " | ".join(
        fmt(sum(per_alert[tr].values()), 2) for tr in transports) + " |")
    lines.append("| alerts shown | " + " | ".join(str(shown[tr]) for tr in transports) + " |")
    return lines


def fmt(value, digits=2):
    return "–" if value != value else f"{value:,.{digits}f}"


def main():
    unwind_on_signals()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=20000, help="alerts in each burst")
    parser.add_argument("--broker-count", type=int, default=5000,
                        help="alerts in each broker burst: the program's queue drops "
                        "messages older than 5 s, so a longer backlog loses alerts")
    parser.add_argument("--strace-broker-count", type=int, default=1000,
                        help="alerts in the broker burst under strace, which slows orvalen")
    parser.add_argument("--paced-count", type=int, default=2000,
                        help="alerts sent at the steady latency rate")
    parser.add_argument("--latency-rate", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3,
                        help="bursts run this many times, interleaved; medians reported")
    parser.add_argument("--no-strace", action="store_true",
                        help="skip the system call counts")
    parser.add_argument("--slow-seconds", type=float, default=60,
                        help="length of the slow-terminal run (0 skips it)")
    parser.add_argument("--slow-read-rate", type=int, default=60000,
                        help="bytes a second the slow terminal's reader takes")
    parser.add_argument("--slow-only", action="store_true",
                        help="only the slow-terminal run; its table goes to "
                        "slow_terminal.md")
    parser.add_argument("--transports", default="ws,quic,broker",
                        help="the transports to run, of ws, quic and broker (the broker "
                        "needs --amqp-url)")
    parser.add_argument("--amqp-url", default=os.environ.get("ORVALEN_TEST_AMQP_URL"))
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    chosen = args.transports.split(",")
    if not args.amqp_url:
        args.amqp_url = None
    transports = [tr for tr in ("ws", "quic", "broker") if tr in chosen
                  and (tr != "broker" or args.amqp_url)]
    if "broker" not in transports:
        args.amqp_url = None  # the broker's baselines go with it
    rate = args.latency_rate
    strace = not args.no_strace and shutil.which("strace")

    load_before = os.getloadavg()[0]

    def say(r):
        print(f"  {r['name']}: {fmt(r['rate'], 0)}/s, CPU {fmt(r['cpu_us'], 1)} µs/alert, "
              f"p99 {fmt(r['p99'])} ms", flush=True)

    if args.slow_only:
        with tempfile.TemporaryDirectory(prefix="orvalen-e2e-") as work:
            print(f"slow terminal, {args.slow_seconds:.0f} s", flush=True)
            slow = slow_terminal(build, work, args.slow_seconds, rate, args.slow_read_rate)
        lines = ["# Slow terminal", "",
                 f"Generated by bench/end_to_end.py --slow-only on "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, binary {build}.", "",
                 *slow_terminal_lines(slow, args.slow_seconds, rate, args.slow_read_rate)]
        with open(os.path.join(out, "slow_terminal.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        print("\n".join(lines))
        return

    with tempfile.TemporaryDirectory(prefix="orvalen-e2e-") as work:
        # Bursts: each repetition runs orvalen and the baselines back to back, so a
        # figure and its baseline see the same machine.
        bursts = {k: [] for k in transports + ["py_ws", "cpp_ws", "cpp_read", "c_burst", "c_handoff", "ceiling"]}
        for i in range(args.repeat):
            print(f"burst {i + 1}/{args.repeat}", flush=True)
            for transport in transports:
                n = args.broker_count if transport == "broker" else args.count
                bursts[transport].append(run_orvalen(build, work, transport, n, 0, args.amqp_url))
                say(bursts[transport][-1])
            bursts["py_ws"].append(run_baseline(build, work, "ws", args.count, args.amqp_url))
            say(bursts["py_ws"][-1])
            bursts["cpp_ws"].append(run_baseline(build, work, "ws-cpp", args.count,
                                                 args.amqp_url))
            say(bursts["cpp_ws"][-1])
            bursts["cpp_read"].append(run_baseline(build, work, "ws-read", args.count,
                                                   args.amqp_url))
            say(bursts["cpp_read"][-1])
            if args.amqp_url:
                bursts["c_burst"].append(
                    run_c_broker_baseline(build, work, args.broker_count, 0, args.amqp_url))
                say(bursts["c_burst"][-1])
                bursts["c_handoff"].append(run_c_broker_baseline(
                    build, work, args.broker_count, 0, args.amqp_url, handoff=True))
                say(bursts["c_handoff"][-1])
            bursts["ceiling"].append(
                run_ceiling(build, work, bursts["ws"][-1]["frame_bytes"], args.count))
            say(bursts["ceiling"][-1])
        t = {k: median_run(v) for k, v in bursts.items() if v}
        t["latency_rate"] = rate

        rows = []
        for transport in transports:
            # At a steady rate for latency, and CPU per alert when not hurried.
            print(f"{transport} at {rate}/s", flush=True)
            paced = run_orvalen(build, work, transport, args.paced_count, rate, args.amqp_url)
            say(paced)
            t[f"{transport}_paced"] = paced
            flat = dict(t[transport])
            flat.update({k: paced[k] for k in ("p50", "p99", "max")})
            flat["name"] += f" (latency at {rate}/s)"
            rows.append(flat)
        rows.append(t["py_ws"])
        rows.append(t["cpp_ws"])
        rows.append(t["cpp_read"])
        if args.amqp_url:
            rows.append(run_baseline(build, work, "broker", args.broker_count, args.amqp_url))
            print(f"C consumer at {rate}/s", flush=True)
            t["c_paced"] = run_c_broker_baseline(build, work, args.paced_count, rate,
                                                 args.amqp_url)
            say(t["c_paced"])
            t["c_handoff_paced"] = run_c_broker_baseline(build, work, args.paced_count, rate,
                                                         args.amqp_url, handoff=True)
            say(t["c_handoff_paced"])
            c_row = dict(t["c_burst"])
            c_row.update({k: t["c_paced"][k] for k in ("p50", "p99", "max")})
            c_row["name"] += f" (latency at {rate}/s, to receipt)"
            rows.append(c_row)
            h_row = dict(t["c_handoff"])
            h_row.update({k: t["c_handoff_paced"][k] for k in ("p50", "p99", "max")})
            h_row["name"] += f" (latency at {rate}/s, to receipt)"
            rows.append(h_row)
        rows.append(t["ceiling"])
        idle_details = {}
        idle, rss_1000, held = idle_and_memory(build, work, args.amqp_url, idle_details)
        t["tick_us"] = idle_details["cpu_ns"] / 1e3 / max(1, idle_details["ticks"])
        t["floor_us"] = idle_floor(build, work, idle_details["frame_bytes"])
        if args.slow_seconds > 0:
            print(f"slow terminal, {args.slow_seconds:.0f} s", flush=True)
            t["slow"] = slow_terminal(build, work, args.slow_seconds, rate, args.slow_read_rate)

        per_alert, shown = {}, {}
        if strace:
            for transport in transports:
                print(f"{transport} under strace", flush=True)
                n = args.strace_broker_count if transport == "broker" else args.count
                per_alert[transport], shown[transport] = syscalls_per_alert(
                    build, work, transport, n, args.amqp_url)
                os.makedirs(os.path.join(out, "raw"), exist_ok=True)
                shutil.copy(os.path.join(work, f"strace-{transport}.txt"),
                            os.path.join(out, "raw", f"end_to_end_strace_{transport}.txt"))

    table = [
        f"# End to end: orvalen-feed → orvalen in a pseudo-terminal ({args.count} alerts)",
        "",
        f"Generated by `make bench-e2e` (bench/run-end-to-end) on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{os.cpu_count()} CPUs. Latency is from the feed's send to the first screen output "
        f"showing the alert, measured at a steady {rate}/s ({args.paced_count} alerts); "
        f"alerts/s and CPU are measured flat out, in bursts of {args.count} alerts (broker: "
        f"{args.broker_count}, as the program's queue drops messages older than 5 s), as the "
        f"median of {args.repeat} runs. Load average (1 min) {load_before:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end.",
        "",
        "| run | received | alerts/s | p50 ms | p99 ms | max ms | CPU µs/alert | CPU in kernel % "
        "| peak RSS MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        table.append(f"| {r['name']} | {r['received']}/{r['sent']} | {fmt(r['rate'], 0)} | "
                     f"{fmt(r['p50'])} | {fmt(r['p99'])} | {fmt(r['max'])} | "
                     f"{fmt(r['cpu_us'], 1)} | {fmt(r.get('kernel_pct', float('nan')), 0)} | "
                     f"{fmt(r['rss_mb'], 1)} |")
    table += ["", f"- Idle CPU of a connected orvalen at the default 500 ms tick, over 10 s: "
              f"{idle:.3f}% of one core; {idle_details['ticks']} redraws, "
              f"{t['tick_us']:.1f} µs of CPU per redraw; the bare C loop "
              f"(bench/baselines/pty_ceiling.c with a period) {t['floor_us']:.1f} µs per frame "
              f"of the same {idle_details['frame_bytes']:.0f} bytes.",
              f"- RSS with {held} rows held (max_alerts 1000): {rss_1000:.1f} MB.",
              f"- Frames: orvalen draws {t['ws']['frames']} frames for {args.count} alerts "
              f"over WebSocket (one per batch of what waits; {t['ws'].get('shown', '–')} "
              f"alerts were on screen at some time), {fmt(t['ws']['frame_bytes'], 0)} bytes "
              "each on average; the pty drain ceiling writes frames of that size, one write "
              "each.",
              "- A burst counts every alert sent once the last of them is on screen; alerts "
              "drawn over in the same batch are handled all the same and never shown."]
    table += [
        "",
        "## Targets",
        "",
        "Each figure beside its baseline from the same run; ratio is orvalen / baseline.",
        "",
        "| figure | orvalen | baseline | ratio | target | met? |",
        "|---|---:|---:|---:|---:|:---:|",
        *target_rows(t),
        "",
        "- CPU per alert: CPU time of every orvalen thread (/proc schedstat) from the first "
        "alert on screen (the broker: from its queue being bound) until every alert is on "
        "screen, over the alerts shown in that span, so start-up and connect are left out as "
        "the baselines leave them out: they time themselves from \"ready\" to their last "
        "message.",
        f"- At {rate}/s the C consumer logs each receive time in memory and writes it out "
        "after its count; its latency is publish to receipt, orvalen's publish to screen.",
        "- Pty drain ceiling: bench/baselines/pty_ceiling.c writes the frames; frames/s from "
        "its first write to the harness seeing the last tag.",
        "- C++ reader: bench/baselines/ws_decode_reader.cpp connects as orvalen does, with its "
        "WebSocket client, and decodes each message with its decoder (the display row "
        "included) on one thread, handing nothing on; read only, it decodes nothing. CPU in "
        "kernel: the kernel's split of each process's CPU time (orvalen: /proc stat, in clock "
        "ticks; the readers: getrusage); on loopback it includes the TCP work the feed's "
        "sends cause on the receiving side.",
        "- C consumer handing off: the same consumer with --handoff; its connection thread "
        "hands what each read brought to a second thread and sends the acks that thread hands "
        "back, as orvalen's broker connection does, with nothing decoded or drawn.",
    ]
    if t.get("slow"):
        table += ["", "## Slow terminal", "",
                  *slow_terminal_lines(t["slow"], args.slow_seconds, rate, args.slow_read_rate)]
    if per_alert:
        table += [
            "",
            "## System calls per alert",
            "",
            f"orvalen under `strace -f -c` for a burst of {args.count} alerts (broker: "
            f"{args.strace_broker_count}); every call of "
            "every thread from start to quit, over the alerts shown. strace slows each call, "
            "which changes how alerts batch up: compare runs with each other, not with the "
            "timings above. Whole `strace -c` tables: "
            "bench/results/raw/end_to_end_strace_<transport>.txt.",
            "",
            *syscall_table(per_alert, shown),
        ]
    with open(os.path.join(out, "end_to_end.md"), "w") as f:
        f.write("\n".join(table) + "\n")
    print("\n".join(table))

    data = os.path.join(out, "end_to_end.dat")
    with open(data, "w") as f:
        for r in rows:
            if r is t["ceiling"]:
                continue  # frames, not alerts
            label = re.split(r" \(|,", r["name"])[0].replace(" ", "_")
            f.write(f"{label} {r['rate'] if r['rate'] == r['rate'] else 0:.0f}\n")
    if shutil.which("gnuplot"):
        script = f"""
set terminal pngcairo size 900,420 noenhanced
set output '{os.path.join(out, "end_to_end.png")}'
set title 'Alerts per second, feed to screen ({args.count} alerts)'
set style fill solid 0.8
set boxwidth 0.6
set yrange [0:*]
set xtics rotate by -20
set grid ytics
plot '{data}' using 0:2:xtic(1) with boxes notitle lc rgb '#2a7fbf'
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.unlink(data)


if __name__ == "__main__":
    main()
