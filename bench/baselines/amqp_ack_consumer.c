/* Baseline broker consumer in plain C on librabbitmq: one thread, blocking calls.
 * Takes COUNT messages from a queue of its own bound to the fanout EXCHANGE at
 * prefetch 10 and acknowledges each one; the bodies are not decoded. It stops early
 * after 5 s without a message (60 s before the first): the queue may drop some.
 *
 * Usage: amqp_ack_consumer AMQP_URL EXCHANGE COUNT [RECEIVE_LOG]
 *
 * Prints "ready" once it consumes, then "count=<n> first_ns=<t> last_ns=<t> cpu_ns=<t>":
 * the messages handled, the CLOCK_MONOTONIC times of the first and the last
 * acknowledgement, and the CPU time from "ready" to the last acknowledgement.
 * With RECEIVE_LOG, the tag symbol of each message and its CLOCK_MONOTONIC receive
 * time go there as "<symbol> <ns>" lines, written after the count is reached so the
 * file does not weigh on the CPU figure.
 */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kChannel = 1, kTagMax = 8 };

typedef struct {
  char symbol[kTagMax + 1];
  int64_t ns;
} Receipt;

static int64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void die(const char* what, amqp_rpc_reply_t reply) {
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    fprintf(stderr, "%s: %s\n", what, amqp_error_string2(reply.library_error));
  } else {
    fprintf(stderr, "%s: reply type %d\n", what, (int)reply.reply_type);
  }
  exit(1);
}

static void check(amqp_connection_state_t conn, const char* what) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) die(what, reply);
}

static int is_tag_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

/* Copies the first quoted "Z....." symbol of |body| (the feed's tag) into |out|. */
static void find_tag(amqp_bytes_t body, char* out) {
  const char* p = body.bytes;
  size_t n = body.len;
  out[0] = '\0';
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] != '"' || p[i + 1] != 'Z') continue;
    size_t j = i + 2;
    while (j < n && j - (i + 1) < kTagMax && is_tag_char(p[j])) ++j;
    size_t len = j - (i + 1);
    if (j < n && p[j] == '"' && len >= 6) {
      memcpy(out, p + i + 1, len);
      out[len] = '\0';
      return;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: amqp_ack_consumer AMQP_URL EXCHANGE COUNT [RECEIVE_LOG]\n");
    return 2;
  }
  struct amqp_connection_info info;
  char* url = strdup(argv[1]); /* amqp_parse_url writes into its input */
  if (amqp_parse_url(url, &info) != AMQP_STATUS_OK) {
    fprintf(stderr, "bad URL: %s\n", argv[1]);
    return 2;
  }
  const char* exchange = argv[2];
  long expected = strtol(argv[3], NULL, 10);
  const char* log_path = argc == 5 ? argv[4] : NULL;
  Receipt* receipts = NULL;
  if (log_path != NULL && expected > 0) receipts = calloc((size_t)expected, sizeof(Receipt));

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == NULL || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    fprintf(stderr, "cannot connect to %s:%d\n", info.host, info.port);
    return 1;
  }
  amqp_rpc_reply_t login = amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                      AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) die("login", login);
  amqp_channel_open(conn, kChannel);
  check(conn, "channel.open");
  amqp_exchange_declare(conn, kChannel, amqp_cstring_bytes(exchange), amqp_cstring_bytes("fanout"),
                        0, 1, 0, 0, amqp_empty_table);
  check(conn, "exchange.declare");
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(conn, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  check(conn, "queue.declare");
  amqp_bytes_t queue = amqp_bytes_malloc_dup(declared->queue);
  amqp_queue_bind(conn, kChannel, queue, amqp_cstring_bytes(exchange), amqp_empty_bytes,
                  amqp_empty_table);
  check(conn, "queue.bind");
  amqp_basic_qos(conn, kChannel, 0, 10, 0);
  check(conn, "basic.qos");
  amqp_basic_consume(conn, kChannel, queue, amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  check(conn, "basic.consume");

  printf("ready\n");
  fflush(stdout);
  int64_t cpu_start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  int64_t first = 0, last = 0, cpu = 0;
  long count = 0;
  while (count < expected) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t envelope;
    /* The queue drops messages older than its TTL, so on a loaded machine fewer than
       |expected| may ever arrive: a quiet spell ends the run with what came. */
    struct timeval quiet = {count == 0 ? 60 : 5, 0};
    amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &quiet, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        reply.library_error == AMQP_STATUS_TIMEOUT) {
      break;
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) die("consume", reply);
    if (receipts != NULL) {
      receipts[count].ns = clock_ns(CLOCK_MONOTONIC);
      find_tag(envelope.message.body, receipts[count].symbol);
    }
    if (amqp_basic_ack(conn, kChannel, envelope.delivery_tag, 0) != AMQP_STATUS_OK) {
      fprintf(stderr, "basic.ack failed\n");
      return 1;
    }
    amqp_destroy_envelope(&envelope);
    ++count;
    last = clock_ns(CLOCK_MONOTONIC);
    if (count == 1) first = last;
  }
  cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;

  if (receipts != NULL) {
    FILE* log = fopen(log_path, "w");
    if (log == NULL) {
      perror(log_path);
      return 1;
    }
    for (long i = 0; i < count; ++i) {
      if (receipts[i].symbol[0] != '\0') {
        fprintf(log, "%s %lld\n", receipts[i].symbol, (long long)receipts[i].ns);
      }
    }
    fclose(log);
  }
  printf("count=%ld first_ns=%lld last_ns=%lld cpu_ns=%lld\n", count, (long long)first,
         (long long)last, (long long)cpu);
  fflush(stdout);

  amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  amqp_bytes_free(queue);
  free(receipts);
  free(url);
  return 0;
}
