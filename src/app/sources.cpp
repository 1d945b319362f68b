#include "app/sources.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "quic_consumer/quic_consumer.h"
#include "rabbitmq/amqp_url.h"
#include "types/log_target.h"
#include "ws_consumer/ws_consumer.h"

namespace orvalen::app {

namespace asio = boost::asio;

std::string masked_broker_url(std::string_view url) {
  return vantrelle::common::mask_broker_url(url);
}

asio::awaitable<Result<void, ErrorChain>> start_source(asio::io_context& ioc,
                                                       const Settings& settings,
                                                       core::AlertSender sender,
                                                       core::ShutdownReceiver shutdown) {
  spdlog::logger& log = log_target("orvalen_tui");
  const auto& tls_ca_file = settings.config.connection.tls_ca_file;
  switch (settings.source()) {
    case SourceKind::Quic: {
      core::QuicSourceSettings quic{
          .url = settings.quic_url, .api_key = settings.api_key, .tls_ca_file = tls_ca_file};
      log.info("Using QUIC consumer ({})", settings.quic_url);
      asio::co_spawn(
          asio::make_strand(ioc),
          core::run_quic_consumer(std::move(quic), std::move(sender), std::move(shutdown)),
          asio::detached);
      co_return Result<void, ErrorChain>();
    }
    case SourceKind::WebSocket: {
      core::WsSourceSettings ws{.url = *settings.websocket_url, .tls_ca_file = tls_ca_file};
      log.info("Using WebSocket consumer");
      asio::co_spawn(asio::make_strand(ioc),
                     core::run_ws_consumer(std::move(ws), std::move(sender), std::move(shutdown)),
                     asio::detached);
      co_return Result<void, ErrorChain>();
    }
    case SourceKind::Broker:
      break;
  }
  co_return fail(ErrorChain("Failed to connect: broker source not available")
                     .context("Failed to create RabbitMQ pool")
                     .context("Failed to create alert consumer"));
}

}  // namespace orvalen::app
