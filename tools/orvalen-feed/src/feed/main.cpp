// orvalen-feed: a local alert service for trying Orvalen and measuring it.
#include <variant>

#include "feed/options.h"
#include "feed/runner.h"

int main(int argc, char** argv) {
  auto parsed = orvalen::feed::parse_options(argc, argv);
  if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  return orvalen::feed::run_feed(std::get<orvalen::feed::FeedOptions>(parsed));
}
