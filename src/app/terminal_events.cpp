/*
 * Puts the terminal into raw mode and turns key presses into TerminalEvents for the run loop.
 * enter_terminal opens the key stream and spawns read_keys on the same strand; the session it
 * returns holds the receiving end.
 */
#include "app/terminal_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "async/task_strand.h"
#include "display/key_commands.h"
#include "display/key_stream.h"
#include "types/log_target.h"

namespace orvalen::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reads keys until the input ends or the program shuts down. Only presses are
// looked at, each with its command; a read error or the end of input just ends the
// stream.
asio::awaitable<void> read_keys(display::KeyStream keys, core::ChannelSender<TerminalEvent> out,
                                core::ShutdownReceiver shutdown) {
  for (;;) {
    auto next = co_await (keys.next() || shutdown.until_true());
    // Index 1 is the shutdown, which ends the task even while no key arrives.
    if (next.index() == 1) co_return;
    auto& key = std::get<0>(next);
    if (!key) co_return;
    if (key->kind != display::KeyKind::Press) continue;
    display::Command command = display::command_for(*key);
    // A refused send means nobody receives any more, so reading on would be pointless.
    if (!out.send(TerminalEvent::key(command))) {
      co_return;
    }
  }
}

}  // namespace

void TerminalSession::leave() { (void)raw_mode.leave(); }

void TerminalSession::suspend() {
  if (auto suspended = raw_mode.suspend(); !suspended) {
    log_target("orvalen_tui").error("Failed to suspend: {}", suspended.error());
  }
}

Result<std::unique_ptr<TerminalSession>, std::string> enter_terminal(
    asio::io_context& ioc, const core::ShutdownSender& shutdown) {
  auto raw = display::RawMode::enter();
  if (!raw) return fail(std::move(raw).error());
  auto strand = vantrelle::common::make_task_strand(ioc);
  auto keys = display::KeyStream::open(strand, raw->fd());
  if (!keys) return fail(std::move(keys).error());
  auto [sender, receiver] = core::make_channel<TerminalEvent>();
  // The session gets a copy of |sender| before the original is moved into the task below. That
  // copy keeps the event channel open after read_keys has ended, so the end of key input does not
  // close the stream.
  auto session = std::make_unique<TerminalSession>(
      TerminalSession{std::move(raw).value(), std::move(receiver), sender});
  asio::co_spawn(
      strand,
      read_keys(std::move(keys).value(), std::move(sender), core::ShutdownReceiver(shutdown)),
      asio::detached);
  return session;
}

}  // namespace orvalen::app
