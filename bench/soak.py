#!/usr/bin/python3
"""Soak benchmark: the real orvalen binary in a pseudo-terminal, fed by orvalen-feed over
each transport (ws, quic, broker) for a fixed time at a realistic mix, sampled every
second for RSS, open descriptors, threads and CPU time.

The mix is a data set replayed in a loop at its records' own pace. Its record times
follow one cycle: 15 s at 200 alerts/s, a 3 s burst at 5 000 alerts/s, 25 s at 200/s,
60 s of silence, 15 s at 200/s (the feed pauses 1 s between passes). The records are
generated alerts with the news contexts the generator puts before them (ws and quic
carry the news; a broker carries evaluated alerts only).

Usage: soak.py --build DIR --out DIR [--minutes M] [--amqp-url URL] [--broker-dir DIR]
Writes DIR/soak.md, DIR/soak.png and DIR/raw/soak-<transport>.tsv.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import (Feed, Terminal, transport_args, unwind_on_signals,  # noqa: E402
                        write_config)

# (seconds, alerts per second) of one pass over the data set; 0 is silence.
CYCLE = [(15, 200), (3, 5000), (25, 200), (60, 0), (15, 200)]
WARM_UP = 60  # seconds; growth is measured from here
RSS_GROWTH_TARGET_KB = 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")
TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def make_data_set(build, work):
    """Writes the cycle as a data set: generated records, re-timed to the schedule."""
    alerts_needed = sum(seconds * rate for seconds, rate in CYCLE)
    generated = os.path.join(work, "generated.jsonl")
    subprocess.run([os.path.join(build, "orvalen-feed"), "--generate", "--seed", "11",
                    "--count", str(alerts_needed * 11 // 10), "--write-data", generated],
                   check=True, stderr=subprocess.DEVNULL)
    slots = []  # offsets in microseconds of every alert of the cycle
    at = 0
    for seconds, rate in CYCLE:
        if rate:
            step = 1_000_000 // rate
            slots += [at + i * step for i in range(seconds * rate)]
        at += seconds * 1_000_000
    origin = datetime.datetime(2025, 3, 14, 13, 30, tzinfo=datetime.timezone.utc)
    path = os.path.join(work, "soak.jsonl")
    alerts = news = 0
    with open(generated) as src, open(path, "w") as out:
        for line in src:
            if alerts == len(slots):
                break
            record = json.loads(line)
            # A news context goes out with the alert that follows it.
            when = origin + datetime.timedelta(microseconds=slots[alerts])
            if "type" in record:
                retime(record["data"], record["data"]["timestamp"], when)
                news += 1
            else:
                retime(record, record["timestamp"], when)
                alerts += 1
            out.write(json.dumps(record, separators=(",", ":")) + "\n")
    return path, alerts, news


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def retime(record, own_time, when):
    """Moves every time of |record| as the feed's own restamping does: by the distance
    from its own time to |when|, bars kept on whole minutes, split dates left alone."""
    then = parse_time(own_time)
    shift = when - then

    def move(key, value):
        if not isinstance(value, str) or not TIME_TEXT.match(value) or key == "reverse_split_date":
            return value
        t = parse_time(value)
        if key == "bar_timestamp" and t.second == 0 and t.microsecond == 0:
            minutes_back = then.replace(second=0, microsecond=0) - t
            return format_time(when.replace(second=0, microsecond=0) - minutes_back)
        return format_time(t + shift)

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                node[key] = walk(value) if isinstance(value, (dict, list)) else move(key, value)
        elif isinstance(node, list):
            for i, value in enumerate(node):
                node[i] = walk(value) if isinstance(value, (dict, list)) else value
        return node

    walk(record)


def format_time(t):
    return t.astimezone(datetime.timezone.utc).isoformat(timespec="microseconds")


def sample(pid):
    """(RSS kB, descriptors, threads, CPU seconds) of |pid|, or None once it is gone."""
    try:
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime
        return rss, fds, threads, cpu
    except (FileNotFoundError, ProcessLookupError):
        return None


def feed_args(transport, work, data, amqp_url, send_log):
    args = ["--data", data, "--loop", "--replay", "--max-gap", "61", "--send-log", send_log]
    return args + transport_args(transport, work, amqp_url)


def broker_backlog(broker_dir):
    """Messages waiting in the broker's queues, or None without a broker to ask."""
    ctl = os.path.join(broker_dir or "", "rabbitmqctl")
    if not broker_dir or not os.access(ctl, os.X_OK):
        return None
    out = subprocess.run([ctl, "list_queues", "-q", "--no-table-headers", "messages"],
                         capture_output=True, text=True, timeout=60).stdout
    return sum(int(n) for n in out.split() if n.isdigit())


def soak(build, work, transport, data, seconds, amqp_url, broker_dir):
    send_log = os.path.join(work, f"sent-{transport}.log")
    feed_err = open(os.path.join(work, f"feed-{transport}.err"), "w+")
    ca = os.path.join(work, "feed-ca.pem")
    if transport == "broker":
        # The program's queue is bound before anything is published.
        term = Terminal(build, write_config(work, transport, "", "", amqp_url))
        start = time.monotonic_ns()
        term.drain(2.0)
        feed = Feed(build, feed_args(transport, work, data, amqp_url, send_log), feed_err)
    else:
        feed = Feed(build, feed_args(transport, work, data, amqp_url, send_log), feed_err)
        term = Terminal(build, write_config(work, transport, feed.address, ca, amqp_url))
        start = time.monotonic_ns()
    samples = []  # (seconds since start, rss kB, fds, threads, cpu s)
    exited_at = None
    backlog = None
    try:
        for second in range(1, seconds + 1):
            due = start + second * 1_000_000_000
            # Read the terminal the whole time, so the program never waits to write.
            while (left := due - time.monotonic_ns()) > 0:
                term.pump(min(0.05, left / 1e9))
            taken = sample(term.pid)
            if taken is None:
                exited_at = second
                break
            samples.append((second, *taken))
        if transport == "broker" and exited_at is None:
            backlog = broker_backlog(broker_dir)
    finally:
        term.quit()
        feed.stop()
    feed_err.seek(0)
    status = feed_err.read()
    feed_err.close()
    total = re.findall(r"stopped: (\d+) messages sent", status)
    sent_ns = []
    if os.path.exists(send_log):
        with open(send_log) as f:
            sent_ns = [int(line.split()[1]) for line in f if line.strip()]
    per_second = [0] * (seconds + 1)
    for ns in sent_ns:
        k = (ns - start) // 1_000_000_000
        if 0 <= k <= seconds:
            per_second[k] += 1
    return {
        "transport": transport,
        "samples": samples,
        "per_second": per_second,
        "alerts": len(sent_ns),
        "messages": int(total[-1]) if total else None,
        "connects": len(re.findall(r": 1 client connected", status)),
        "exited_at": exited_at,
        "backlog": backlog,
    }


def summarize(r):
    s = r["samples"]
    at_warm = [x for x in s if x[0] >= WARM_UP]
    after = at_warm or s
    first, last = after[0], s[-1]
    return {
        "rss_1min": first[1] / 1024,
        "rss_end": last[1] / 1024,
        "growth_kb": last[1] - first[1],
        "peak_growth_kb": max(x[1] for x in after) - first[1],
        "fds": (min(x[2] for x in s), max(x[2] for x in s)),
        "fds_after": (min(x[2] for x in after), max(x[2] for x in after)),
        "threads": (min(x[3] for x in s), max(x[3] for x in s)),
        "threads_after": (min(x[3] for x in after), max(x[3] for x in after)),
        "cpu": last[4],
        "cpu_pct": last[4] / last[0] * 100,
        "seconds": last[0],
    }


def verdict(ok):
    return "met" if ok else "**missed**"


def write_report(out, results, minutes, mix):
    alerts_per_pass, news_per_pass = mix
    lines = [
        f"# Soak: orvalen over each transport, {minutes:g} minutes each",
        "",
        f"Generated by `make soak SOAK_MINUTES={minutes:g}` (bench/run-soak) on "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs. "
        "The real binary runs in a 120x40 pseudo-terminal that is read the whole time, "
        "against orvalen-feed replaying a data set in a loop at its records' own pace: "
        "15 s at 200 alerts/s, a 3 s burst at 5 000/s, 25 s at 200/s, 60 s of silence, "
        f"15 s at 200/s, then a 1 s pause and again ({alerts_per_pass:,} alerts and "
        f"{news_per_pass:,} news contexts a pass; news goes over ws and QUIC only, a broker "
        "carries evaluated alerts). The feed pings every 15 s (ws, QUIC). Display: "
        "max_alerts 1000, compact, default 500 ms tick.",
        "",
        f"Sampled every second: VmRSS, entries of /proc/PID/fd, Threads, utime+stime. "
        f"\"After 1 min\" is from the sample at {WARM_UP} s to the end. Targets after the "
        "first minute: RSS grows by at most 1 MB, descriptors and threads stay flat.",
        "",
        "| | " + " | ".join(r["transport"] for r in results) + " |",
        "|---|" + "---:|" * len(results),
    ]
    sums = [summarize(r) for r in results]

    def row(name, cells):
        lines.append(f"| {name} | " + " | ".join(cells) + " |")

    row("RSS at 1 min (MB)", [f"{s['rss_1min']:.1f}" for s in sums])
    row("RSS at end (MB)", [f"{s['rss_end']:.1f}" for s in sums])
    row("RSS growth after 1 min (target ≤ 1 024 kB)",
        [f"{s['growth_kb']:+,} kB, {verdict(s['growth_kb'] <= RSS_GROWTH_TARGET_KB)}"
         for s in sums])
    row("highest RSS after 1 min, above the 1 min value",
        [f"{s['peak_growth_kb']:+,} kB" for s in sums])
    row("descriptors min–max (whole run)", [f"{s['fds'][0]}–{s['fds'][1]}" for s in sums])
    row("descriptors after 1 min (target flat)",
        [f"{s['fds_after'][0]}–{s['fds_after'][1]}, "
         f"{verdict(s['fds_after'][0] == s['fds_after'][1])}" for s in sums])
    row("threads min–max (whole run)", [f"{s['threads'][0]}–{s['threads'][1]}" for s in sums])
    row("threads after 1 min (target flat)",
        [f"{s['threads_after'][0]}–{s['threads_after'][1]}, "
         f"{verdict(s['threads_after'][0] == s['threads_after'][1])}" for s in sums])
    row("CPU time (s), average % of one core",
        [f"{s['cpu']:.1f} s, {s['cpu_pct']:.1f}%" for s in sums])
    row("alerts sent", [f"{r['alerts']:,}" for r in results])
    row("messages sent (alerts + news)",
        ["–" if r["messages"] is None else f"{r['messages']:,}" for r in results])
    row("RSS growth per 1 000 alerts after 1 min",
        [per_thousand(r, s) for r, s in zip(results, sums)])
    row("connections the feed saw",
        ["–" if r["transport"] == "broker" else str(r["connects"]) for r in results])
    row("left in the broker's queues at the end",
        ["–" if r["backlog"] is None else f"{r['backlog']:,}" for r in results])
    row("ran to the end",
        ["yes" if r["exited_at"] is None else f"**no: gone at {r['exited_at']} s**"
         for r in results])
    lines += ["", "![RSS over time per transport](soak.png)", ""]
    with open(os.path.join(out, "soak.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


def per_thousand(r, s):
    sent_after = sum(r["per_second"][WARM_UP:s["seconds"]])
    if sent_after == 0:
        return "–"
    return f"{s['growth_kb'] / sent_after * 1000:+,.1f} kB"


def write_raw_and_plot(out, results, minutes):
    raw = os.path.join(out, "raw")
    os.makedirs(raw, exist_ok=True)
    files = []
    for r in results:
        path = os.path.join(raw, f"soak-{r['transport']}.tsv")
        with open(path, "w") as f:
            f.write("# second\trss_kb\tfds\tthreads\tcpu_s\talerts_sent_in_second\n")
            for second, rss, fds, threads, cpu in r["samples"]:
                f.write(f"{second}\t{rss}\t{fds}\t{threads}\t{cpu:.2f}\t"
                        f"{r['per_second'][second - 1]}\n")
        files.append((r["transport"], path))
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no soak.png", file=sys.stderr)
        return
    rss = ", ".join(f"'{p}' using 1:($2/1024) with lines lw 2 title '{t}'" for t, p in files)
    rate = ", ".join(f"'{p}' using ($1-1):6 with steps title '{t}'" for t, p in files)
    script = f"""
set terminal pngcairo size 1000,640 noenhanced
set output '{os.path.join(out, "soak.png")}'
set multiplot layout 2,1 title 'Soak: orvalen RSS over {minutes:g} minutes per transport'
set grid
set key top left
set ylabel 'RSS (MB)'
set xrange [0:*]
plot {rss}
set ylabel 'alerts sent per second'
set xlabel 'seconds since orvalen started'
set yrange [0:*]
plot {rate}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    unwind_on_signals()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--transports", default="ws,quic,broker")
    parser.add_argument("--amqp-url", default=os.environ.get("ORVALEN_TEST_AMQP_URL"))
    parser.add_argument("--broker-dir", default=os.environ.get("ORVALEN_TEST_BROKER_DIR"))
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    seconds = max(WARM_UP + 1, round(args.minutes * 60))
    transports = [t for t in args.transports.split(",") if t != "broker" or args.amqp_url]

    with tempfile.TemporaryDirectory(prefix="orvalen-soak-") as work:
        data, alerts, news = make_data_set(build, work)
        results = []
        for transport in transports:
            print(f"soak: {transport} for {seconds} s", flush=True)
            r = soak(build, work, transport, data, seconds, args.amqp_url, args.broker_dir)
            s = summarize(r)
            print(f"soak: {transport}: RSS {s['rss_1min']:.1f} → {s['rss_end']:.1f} MB, "
                  f"{r['alerts']:,} alerts", flush=True)
            results.append(r)
    write_report(out, results, args.minutes, (alerts, news))
    write_raw_and_plot(out, results, args.minutes)


if __name__ == "__main__":
    main()
