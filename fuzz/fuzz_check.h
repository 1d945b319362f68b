#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken contract stops the run with a line saying which, so libFuzzer keeps the input.
inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
