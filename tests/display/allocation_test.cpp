#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "display/alert_display.h"
#include "display_test_support.h"

// Every allocation of this test program is counted, so a test can see whether drawing
// allocates once warmed up.
namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvalen::display {
namespace {

using namespace testing;

// Counts bytes and keeps none, so it allocates nothing itself.
class CountingOutput final : public Output {
 public:
  bool write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return true;
  }
  std::size_t bytes_ = 0;
};

TEST(Allocation, DrawingAndAddingAtCapacityAllocateNothingOnceWarm) {
  auto c = config(3, DisplayMode::Standard, 3);
  c.audio_alerts = true;
  auto created = AlertDisplay::create(c, std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;

  std::vector<core::AlertRow> rows;
  for (int i = 0; i < 10; ++i) {
    auto r = sample_row("SYM" + std::to_string(i));
    if (i % 2 == 0) {
      r.has_breaking_news = true;
      r.breaking_news_keywords = {"acquisition", "merger"};
      r.news_headline = "A headline of some length about the company and its plans";
      r.news_sentiment = 0.8f;
    }
    rows.push_back(std::move(r));
  }
  for (int i = 0; i < 3; ++i) d.add_alert(std::move(rows[i]));
  d.render();
  d.render();

  std::size_t before = allocations.load();
  for (int i = 0; i < 100; ++i) d.render();
  for (int i = 3; i < 10; ++i) d.add_alert(std::move(rows[i]));
  EXPECT_EQ(allocations.load() - before, 0u);
  EXPECT_EQ(d.size(), 3u);
}

TEST(Allocation, TheFooterStateAllocatesNothingOnceWarm) {
  auto c = config(3, DisplayMode::Compact);
  c.show_status = true;
  auto created = AlertDisplay::create(c, std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;
  d.add_alert(sample_row("SYM"));
  d.set_status(StatusTone::Waiting, "live, quiet 86400s");
  d.render();

  std::size_t before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    d.set_status(i % 2 == 0 ? StatusTone::Bad : StatusTone::Good, i % 2 == 0 ? "down 12s" : "live");
    d.render();
  }
  EXPECT_EQ(allocations.load() - before, 0u);
}

}  // namespace
}  // namespace orvalen::display
