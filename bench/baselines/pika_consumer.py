#!/usr/bin/python3
"""Baseline broker consumer: takes COUNT messages from a queue of its own on the
fanout EXCHANGE at prefetch 10, decoding each body as JSON and acknowledging it.

Usage: pika_consumer.py AMQP_URL EXCHANGE COUNT

Prints "ready" once it consumes, then "count=<n> first_ns=<t> last_ns=<t> cpu_ns=<t>":
the messages handled, the CLOCK_MONOTONIC times (nanoseconds) of the first and the
last acknowledgement (the clock the bench reads too), and the CPU time spent from
"ready" to the last acknowledgement.
"""
import json
import sys
import time

import pika


def main(url, exchange, expected):
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.exchange_declare(exchange, exchange_type="fanout", durable=True)
    queue = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
    channel.queue_bind(queue, exchange)
    channel.basic_qos(prefetch_count=10)
    state = {"count": 0, "first": 0, "last": 0, "cpu": 0}

    def on_message(ch, method, _properties, body):
        json.loads(body)
        ch.basic_ack(method.delivery_tag)
        state["count"] += 1
        state["last"] = time.monotonic_ns()
        state["cpu"] = time.process_time_ns() - cpu_start
        if state["count"] == 1:
            state["first"] = state["last"]

    channel.basic_consume(queue, on_message)
    print("ready", flush=True)
    cpu_start = time.process_time_ns()
    # A quiet spell ends the run with what came (60 s before the first message, 5 s
    # after the last), so a publisher that stops short cannot hold the run forever.
    last_change = time.monotonic()
    while state["count"] < expected:
        before = state["count"]
        connection.process_data_events(time_limit=1)
        if state["count"] != before:
            last_change = time.monotonic()
        elif time.monotonic() - last_change > (5 if before else 60):
            break
    print(
        f"count={state['count']} first_ns={state['first']} last_ns={state['last']} "
        f"cpu_ns={state['cpu']}",
        flush=True,
    )
    connection.close()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: pika_consumer.py AMQP_URL EXCHANGE COUNT")
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
