#!/usr/bin/python3
"""Baseline WebSocket client: takes COUNT text messages from URL and only decodes
each one as JSON.

Usage: ws_client.py URL COUNT

Prints "ready" once connected, then "count=<n> first_ns=<t> last_ns=<t> cpu_ns=<t>
sys_ns=<t>": the messages decoded, the CLOCK_MONOTONIC times (nanoseconds) of the first
and the last decode (the clock the bench reads too), and the CPU time spent from "ready"
to the last decode, and how much of it in the kernel.
"""
import asyncio
import json
import resource
import sys
import time

import websockets


async def main(url, expected):
    # No compression, no size limit and no keep-alive pings: the program's client
    # offers none of them either.
    async with websockets.connect(
        url, compression=None, max_size=None, ping_interval=None
    ) as ws:
        print("ready", flush=True)
        cpu_start = time.process_time_ns()
        sys_start = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        count = 0
        first = last = 0
        async for message in ws:
            json.loads(message)
            count += 1
            if count == 1:
                first = time.monotonic_ns()
            if count == expected:
                break
        last = time.monotonic_ns()
        cpu = time.process_time_ns() - cpu_start
        sys_ns = round((resource.getrusage(resource.RUSAGE_SELF).ru_stime - sys_start) * 1e9)
    print(f"count={count} first_ns={first} last_ns={last} cpu_ns={cpu} sys_ns={sys_ns}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: ws_client.py URL COUNT")
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
