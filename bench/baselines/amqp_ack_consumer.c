/* Baseline broker consumer in plain C on librabbitmq: one thread, blocking calls.
 * Takes COUNT messages from a queue of its own bound to the fanout EXCHANGE at
 * prefetch 10 and acknowledges each one; the bodies are not decoded. It stops early
 * after 5 s without a message (60 s before the first): the queue may drop some.
 *
 * Usage: amqp_ack_consumer [--handoff] AMQP_URL EXCHANGE COUNT [RECEIVE_LOG]
 *
 * With --handoff it works as a consumer whose connection has one owner thread must:
 * the owner reads what one wake brings and hands it to a second thread through a queue
 * and an eventfd; that thread takes the messages and hands their acks back the same
 * way, and the owner sends them. Two threads, three wakes per lone message: the floor
 * of that design, with nothing decoded or drawn.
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
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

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

/* A queue of delivery tags between the two threads of --handoff, woken through an
 * eventfd when it was empty. */
typedef struct {
  pthread_mutex_t mutex;
  uint64_t* tags;
  long size;
  int fd;
} TagQueue;

static void queue_init(TagQueue* q, long capacity) {
  pthread_mutex_init(&q->mutex, NULL);
  q->tags = calloc((size_t)capacity, sizeof(uint64_t));
  q->size = 0;
  q->fd = eventfd(0, EFD_CLOEXEC);
}

static void queue_push(TagQueue* q, const uint64_t* tags, long n) {
  pthread_mutex_lock(&q->mutex);
  int wake = q->size == 0;
  memcpy(q->tags + q->size, tags, (size_t)n * sizeof(uint64_t));
  q->size += n;
  pthread_mutex_unlock(&q->mutex);
  uint64_t one = 1;
  if (wake && write(q->fd, &one, sizeof one) != sizeof one) exit(1);
}

/* Moves everything queued into |out|; waits for the eventfd when |block|. */
static long queue_take(TagQueue* q, uint64_t* out, int block) {
  if (block) {
    uint64_t n;
    if (read(q->fd, &n, sizeof n) != sizeof n) exit(1);
  }
  pthread_mutex_lock(&q->mutex);
  long n = q->size;
  memcpy(out, q->tags, (size_t)n * sizeof(uint64_t));
  q->size = 0;
  pthread_mutex_unlock(&q->mutex);
  return n;
}

typedef struct {
  TagQueue deliveries, acks;
  long expected;
  Receipt* receipts;
  int64_t first, last;
} Handoff;

/* The second thread: takes each batch of deliveries and hands back their acks. */
static void* take_deliveries(void* arg) {
  Handoff* h = arg;
  uint64_t* batch = calloc((size_t)h->expected, sizeof(uint64_t));
  long count = 0;
  while (count < h->expected) {
    long n = queue_take(&h->deliveries, batch, 1);
    if (n == 0) continue;
    if (batch[n - 1] == 0) break; /* the owner gave up: a quiet spell */
    if (h->receipts != NULL) {
      for (long i = 0; i < n; ++i) h->receipts[count + i].ns = clock_ns(CLOCK_MONOTONIC);
    }
    count += n;
    queue_push(&h->acks, batch, n);
  }
  free(batch);
  return NULL;
}

int main(int argc, char** argv) {
  int handoff = argc > 1 && strcmp(argv[1], "--handoff") == 0;
  if (handoff) {
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: amqp_ack_consumer [--handoff] AMQP_URL EXCHANGE COUNT [RECEIVE_LOG]\n");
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
  Handoff h;
  pthread_t taker;
  uint64_t* tags = NULL;
  if (handoff) {
    queue_init(&h.deliveries, expected + 1);
    queue_init(&h.acks, expected + 1);
    h.expected = expected;
    h.receipts = receipts;
    tags = calloc((size_t)expected + 1, sizeof(uint64_t));
    pthread_create(&taker, NULL, take_deliveries, &h);
  }
  long acked = 0;
  int64_t quiet_since = clock_ns(CLOCK_MONOTONIC);
  while (handoff && acked < expected) {
    /* What one wake brings: every frame the socket and the library hold, then the acks. */
    long n = 0;
    for (;;) {
      amqp_maybe_release_buffers(conn);
      amqp_envelope_t envelope;
      struct timeval now = {0, 0};
      amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &now, 0);
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          reply.library_error == AMQP_STATUS_TIMEOUT) {
        break;
      }
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) die("consume", reply);
      if (receipts != NULL) find_tag(envelope.message.body, receipts[count + n].symbol);
      tags[n++] = envelope.delivery_tag;
      amqp_destroy_envelope(&envelope);
    }
    if (n > 0) {
      queue_push(&h.deliveries, tags, n);
      count += n;
      quiet_since = clock_ns(CLOCK_MONOTONIC);
    }
    long a = queue_take(&h.acks, tags, 0);
    for (long i = 0; i < a; ++i) {
      if (amqp_basic_ack(conn, kChannel, tags[i], 0) != AMQP_STATUS_OK) {
        fprintf(stderr, "basic.ack failed\n");
        return 1;
      }
    }
    if (a > 0) {
      acked += a;
      last = clock_ns(CLOCK_MONOTONIC);
      if (first == 0) first = last;
      continue;
    }
    if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) continue;
    struct pollfd fds[2] = {{amqp_get_sockfd(conn), POLLIN, 0}, {h.acks.fd, POLLIN, 0}};
    int64_t quiet_ns = (int64_t)(count == 0 ? 60 : 5) * 1000000000;
    if (clock_ns(CLOCK_MONOTONIC) - quiet_since > quiet_ns) {
      tags[0] = 0;
      queue_push(&h.deliveries, tags, 1);
      break;
    }
    if (poll(fds, 2, 1000) < 0) return 1;
    if (fds[1].revents & POLLIN) {
      uint64_t ignored;
      if (read(h.acks.fd, &ignored, sizeof ignored) != sizeof ignored) return 1;
    }
  }
  if (handoff) {
    pthread_join(taker, NULL);
    count = acked;
    free(tags);
  }
  while (!handoff && count < expected) {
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
