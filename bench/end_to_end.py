#!/usr/bin/python3
"""End-to-end benchmark: alerts from orvalen-feed through the real orvalen binary,
which draws them in a pseudo-terminal.

For each transport (ws, quic, broker) the feed sends N tagged alerts (each with a
unique symbol, its send time in a log); the harness reads the terminal, notes when
each symbol first appears, and reports alerts per second, send-to-render latency
p50/p99/max, CPU time per alert and peak RSS of orvalen. It also measures the idle
CPU of a connected orvalen at the default 500 ms tick and its RSS with 1000 rows
held, and runs the baselines on the same feed: a Python websockets client and a
python3-pika consumer that only decode.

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
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = re.compile(rb"Z[0-9A-Z]{5,7}")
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


def proc_status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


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


def write_config(work, transport, feed_address, ca_file, amqp_url, max_alerts=1000):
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
        f.write("\n".join(lines) + "\n")
    return path


def feed_args(transport, work, count, rate, amqp_url, send_log):
    args = ["--generate", "--seed", "7", "--tag-symbols", "--count", str(count),
            "--rate", str(rate), "--ping-interval", "0"]
    if send_log:
        args += ["--send-log", send_log]
    if transport == "broker":
        return args + ["--transport", "broker", "--broker-url", amqp_url,
                       "--exchange", EXCHANGE, "--no-wait"]
    args += ["--transport", transport, "--listen", "127.0.0.1:0"]
    if transport == "quic":
        args += ["--ca-out", os.path.join(work, "feed-ca.pem")]
    return args


def run_orvalen(build, work, transport, count, rate, amqp_url):
    """Drives |count| alerts through orvalen; returns a result row."""
    send_log = os.path.join(work, f"sent-{transport}-{rate}.log")
    if os.path.exists(send_log):
        os.unlink(send_log)
    if transport == "broker":
        # The program's queue must be bound before anything is published.
        config = write_config(work, transport, "", "", amqp_url)
        term = Terminal(build, config)
        term.wait_for(lambda: False, 2.0)
        cpu0 = proc_cpu_ns(term.pid)
        feed = Feed(build, feed_args(transport, work, count, rate, amqp_url, send_log))
    else:
        feed = Feed(build, feed_args(transport, work, count, rate, amqp_url, send_log))
        config = write_config(work, transport, feed.address,
                              os.path.join(work, "feed-ca.pem"), amqp_url)
        term = Terminal(build, config)
        cpu0 = proc_cpu_ns(term.pid)
    try:
        complete = term.wait_for(lambda: len(term.seen) >= count, 120)
        term.drain(0.2)
        cpu = proc_cpu_ns(term.pid) - cpu0
        peak_rss = proc_status_kb(term.pid, "VmHWM")
    finally:
        term.quit()
        feed.stop()
    sent = read_send_log(send_log)
    latencies = [(term.seen[s] - t) / 1e6 for s, t in sent.items() if s in term.seen]
    first_sent = min(sent.values()) if sent else 0
    last_seen = max(term.seen[s] for s in sent if s in term.seen) if latencies else 0
    span = (last_seen - first_sent) / 1e9 if latencies else float("nan")
    return {
        "name": f"orvalen {transport}",
        "received": len(latencies),
        "sent": len(sent),
        "complete": complete,
        "rate": len(latencies) / span if span and span > 0 else float("nan"),
        "p50": percentile(latencies, 50),
        "p99": percentile(latencies, 99),
        "max": max(latencies) if latencies else float("nan"),
        "cpu_us": cpu / 1e3 / max(1, len(latencies)),
        "rss_mb": peak_rss / 1024,
    }


def run_baseline(build, work, transport, count, amqp_url):
    """A Python client on the same feed and messages; throughput and CPU only."""
    if transport == "ws":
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
            "cpu_us": int(fields.get("cpu_ns", 0)) / 1e3 / max(1, n), "rss_mb": float("nan")}


def idle_and_memory(build, work, amqp_url):
    """Idle CPU at the default tick over 10 s, and RSS with 1000 rows held."""
    feed = Feed(build, feed_args("ws", work, 1000, 0, amqp_url, None))
    config = write_config(work, "ws", feed.address, "", amqp_url)  # the default tick
    term = Terminal(build, config)
    try:
        term.wait_for(lambda: len(term.seen) >= 1000, 60)
        term.drain(1.0)
        rss_1000 = proc_status_kb(term.pid, "VmRSS") / 1024
        cpu0 = proc_cpu_ns(term.pid)
        wall0 = time.monotonic_ns()
        term.drain(10.0)
        idle = (proc_cpu_ns(term.pid) - cpu0) / (time.monotonic_ns() - wall0) * 100
    finally:
        term.quit()
        feed.stop()
    return idle, rss_1000, len(term.seen)


def fmt(value, digits=2):
    return "–" if value != value else f"{value:,.{digits}f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--latency-rate", type=int, default=200)
    parser.add_argument("--amqp-url", default=os.environ.get("ORVALEN_TEST_AMQP_URL"))
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    transports = ["ws", "quic"] + (["broker"] if args.amqp_url else [])

    with tempfile.TemporaryDirectory(prefix="orvalen-e2e-") as work:
        rows = []
        for transport in transports:
            # Flat out for throughput and CPU; at a steady rate for latency.
            flat = run_orvalen(build, work, transport, args.count, 0, args.amqp_url)
            paced = run_orvalen(build, work, transport, args.count // 2, args.latency_rate,
                                args.amqp_url)
            flat.update({k: paced[k] for k in ("p50", "p99", "max")})
            flat["name"] += f" (latency at {args.latency_rate}/s)"
            rows.append(flat)
            print(f"{flat['name']}: {flat['rate']:.0f} alerts/s, p50 {flat['p50']:.2f} ms, "
                  f"p99 {flat['p99']:.2f} ms", flush=True)
        rows.append(run_baseline(build, work, "ws", args.count, args.amqp_url))
        if args.amqp_url:
            rows.append(run_baseline(build, work, "broker", args.count, args.amqp_url))
        idle, rss_1000, held = idle_and_memory(build, work, args.amqp_url)

    table = [
        f"# End to end: orvalen-feed → orvalen in a pseudo-terminal ({args.count} alerts)",
        "",
        f"Generated by `make bench-e2e` (bench/run-end-to-end) on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{os.cpu_count()} CPUs. Latency is from the feed's send to the first screen output "
        "showing the alert, measured at a steady rate; alerts/s and CPU are measured flat out.",
        "",
        "| run | received | alerts/s | p50 ms | p99 ms | max ms | CPU µs/alert | peak RSS MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        table.append(f"| {r['name']} | {r['received']}/{r['sent']} | {fmt(r['rate'], 0)} | "
                     f"{fmt(r['p50'])} | {fmt(r['p99'])} | {fmt(r['max'])} | "
                     f"{fmt(r['cpu_us'], 1)} | {fmt(r['rss_mb'], 1)} |")
    table += ["", f"- Idle CPU of a connected orvalen at the default 500 ms tick, over 10 s: "
              f"{idle:.3f}% of one core.",
              f"- RSS with {held} rows held (max_alerts 1000): {rss_1000:.1f} MB."]
    with open(os.path.join(out, "end_to_end.md"), "w") as f:
        f.write("\n".join(table) + "\n")
    print("\n".join(table))

    data = os.path.join(out, "end_to_end.dat")
    with open(data, "w") as f:
        for r in rows:
            label = r["name"].split(" (")[0].replace(" ", "_")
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
