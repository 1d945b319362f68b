/*
 * Plain values for the news around one symbol, where the context owns its articles and both
 * structs are filled through their JSON field tables.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/date_time.h"

namespace orvalen::core {

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  UtcTime article_time;
  std::vector<std::string> matched_keywords;
};

struct NewsContext {
  std::string symbol;
  UtcTime timestamp;
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  // Empty when the message gives no sentiment, as distinct from 0.
  std::optional<float> news_sentiment;
};

}  // namespace orvalen::core
