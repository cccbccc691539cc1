/*
 * Each closed interval goes to the back of two bounded deques per queue, and the drawing reads
 * them from the back, scaling to the highest value it shows rather than to the whole history.
 */
#include "tools/quemon-top/history.hpp"

#include <algorithm>

namespace {

void push(std::deque<uint64_t> *d, uint64_t v) {
  d->push_back(v);
  if (d->size() > static_cast<size_t>(kHistory)) d->pop_front();
}

}  // namespace

void history_add(History *h, const IntervalFigures &f) {
  for (int q = 0; q < kViewQueues; ++q) {
    const QueueLive &live = f.queues[q];
    // A queue without a first event has no level yet: it stays blank.
    push(&h->queues[q].packets, live.seen ? live.packets_max : 0);
    push(&h->queues[q].drops, live.drops);
  }
}

std::string sparkline(const std::deque<uint64_t> &values, int cells, bool unicode) {
  static const char *const kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char kRamp[] = "_.-:=+*#";
  if (cells <= 0) return "";
  const size_t n = std::min(values.size(), static_cast<size_t>(cells));
  const auto first = values.end() - static_cast<long>(n);
  uint64_t top = 0;
  for (auto it = first; it != values.end(); ++it) top = std::max(top, *it);
  // With fewer values than cells the blanks go in front, so the newest interval stays in the last
  // cell.
  std::string out(static_cast<size_t>(cells) - n, ' ');
  for (auto it = first; it != values.end(); ++it) {
    if (*it == 0) {
      out += ' ';
      continue;
    }
    // 1..top onto the eight levels, the highest value on the full block.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(*it) * 8 + top - 1;
    // With top at 100, a value of 1 gives (8 + 99) / 100 = 1, the lowest level, and 51 gives 507 /
    // 100 = 5. Zeros were skipped above, so top is at least 1 here.
    const int level = std::clamp(static_cast<int>(scaled / top), 1, 8) - 1;
    if (unicode) {
      out += kBlocks[level];
    } else {
      out += kRamp[level];
    }
  }
  return out;
}
