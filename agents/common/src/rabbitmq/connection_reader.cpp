// A consuming connection's socket read on the runtime (the acks sent from there are
// ConnectionCore::queue_ack's).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "rabbitmq/connection_core.h"

namespace vantrelle::common::amqp::detail {

RuntimeReader::RuntimeReader(std::shared_ptr<ConnectionCore> core,
                             const asio::any_io_executor& executor,
                             std::shared_ptr<CompletionGate::State> gate)
    : core_(std::move(core)),
      strand_(asio::make_strand(executor)),
      socket_(strand_),
      gate_(std::move(gate)) {}

// Gone with its runtime, before the connection ended.
RuntimeReader::~RuntimeReader() {
  if (!finished_) let_go();
}

void RuntimeReader::start(ConnectionCore& core, const asio::any_io_executor& executor,
                          const std::shared_ptr<CompletionGate::State>& gate) {
  if (core.reader_active || core.conn == nullptr) return;
  // Held while the reader is set up, so its runtime cannot begin to go meanwhile.
  std::lock_guard open(gate->mutex);
  if (!gate->open) return;
  const int fd = ::fcntl(amqp_get_sockfd(core.conn), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;  // the I/O thread goes on reading
  auto reader = std::make_shared<RuntimeReader>(core.shared_from_this(), executor, gate);
  boost::system::error_code error;
  reader->socket_.assign(fd, error);
  if (error) {
    ::close(fd);
    reader->finished_ = true;
    return;
  }
  {
    std::lock_guard lock(core.socket_mutex);
    core.reader = reader;
    core.reader_gate = gate;
    core.reader_fd = fd;
  }
  core.reader_active = true;
  core.wake();  // the I/O thread stops watching the socket
  reader->post_read();
}

void RuntimeReader::post_read() {
  asio::post(strand_, [self = shared_from_this()] { self->read(); });
}

void RuntimeReader::on_wait(const boost::system::error_code&) {
  armed_ = false;
  read();
}

void RuntimeReader::read() {
  if (finished_) return;
  // Armed before reading: the socket's readiness is reported on changes only, so
  // data that arrives from here on completes this wait, even if the reads below
  // take it in already (the wait then finds nothing, which costs one look).
  if (!armed_) {
    armed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](auto error) {
                         self->on_wait(error);
                       }));
  }
  std::unique_lock drive(core_->driver, std::try_to_lock);
  if (!drive) {
    // Whoever holds it kicks the reader once it lets go; asking again closes
    // the gap in which it may have let go before seeing the flag.
    core_->reader_deferred = true;
    if (!drive.try_lock()) return;
    core_->reader_deferred = false;
  }
  // Until the socket is empty too: the library takes in at most its buffer (a TLS
  // record) at a time, and what is left behind would not be reported again.
  auto* conn = core_->conn;
  while (conn != nullptr) {
    core_->read_frame();
    conn = core_->conn;
    if (conn == nullptr) break;
    if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) continue;
    int waiting = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0) break;
  }
  if (conn == nullptr) finish();
}

void RuntimeReader::finish() {
  finished_ = true;
  let_go();
}

void RuntimeReader::let_go() {
  {
    std::lock_guard lock(core_->socket_mutex);
    core_->reader_fd = -1;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  core_->reader_active = false;
  core_->wake();
}

void ConnectionCore::release_driver(std::unique_lock<std::mutex>& drive) {
  drive.unlock();
  if (!reader_deferred.exchange(false)) return;
  std::weak_ptr<RuntimeReader> waiting;
  std::shared_ptr<CompletionGate::State> gate;
  {
    std::lock_guard lock(socket_mutex);
    waiting = reader;
    gate = reader_gate;
  }
  if (!gate) return;
  // The last reference may be this one: it is dropped while the runtime is known up.
  std::lock_guard open(gate->mutex);
  if (!gate->open) return;
  if (auto found = waiting.lock()) found->post_read();
}

void ConnectionCore::shut_reader_socket() {
  std::lock_guard lock(socket_mutex);
  if (reader_fd >= 0) ::shutdown(reader_fd, SHUT_RDWR);
}

}  // namespace vantrelle::common::amqp::detail
