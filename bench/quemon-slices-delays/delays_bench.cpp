// The delay matcher and the delay histogram alone, on synthetic streams of
// frames held in memory: no capture file, no decoder. Each stream models
// the board's queues (arrivals stored while a queue has room, dropped when
// it is full, departures removed first in, first out) at one depth and
// mix; the events are packed four bytes each, as the board packs them, and
// unpacked by the loop that feeds the matcher.
//
// Per stream, in interleaved rounds (min and median of the rounds):
//   count      the matcher alone, counting (no sink)
//   +hist      every delay into its queue's histogram (the matcher's own road)
//   +sink      the same through a sink call per match (the road of a CSV)
//   N threads  the frames cut into N stretches of equal frame counts, each
//              matched with its own histograms on a thread of its own, then
//              merged in order (the merge's own time is shown apart)
// and the bytes the matcher and histograms hold at the end (their rings
// only grow, so this is their peak), beside the process's peak RSS, which
// includes the stream itself.
//
// Usage: quemon_slices_delays_bench [--events N] [--rounds R] [--threads T]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"

namespace {

constexpr uint32_t kEventsPerFrame = 350;  // a full-size frame's words

struct Mix {
  const char *name;
  unsigned queues;    // queues in use, 1..8
  uint32_t capacity;  // most packets a queue stores
  uint32_t prefill;   // packets stored in the stream's first events
  uint32_t backlog;   // packets queued before the first frame (its snapshot)
  double arrive;      // share of events that are arrivals (others departures)
  bool drops_only;
};

struct Stream {
  std::vector<uint32_t> words;  // type 31..30, queue 29..27, length 26..19, time step 18..0
  std::vector<DelaySnapshot> snapshots;
  uint64_t start_time = 0;
};

uint64_t xorshift(uint64_t *s) {
  uint64_t x = *s;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return *s = x;
}

uint32_t pack(unsigned type, unsigned queue, unsigned length, unsigned step) {
  return type << 30 | queue << 27 | length << 19 | step;
}

Stream make_stream(const Mix &mix, uint64_t events) {
  Stream s;
  s.start_time = 99000000;
  s.words.reserve(events);
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  std::vector<std::vector<uint8_t>> queued(
      kDelayQueues);  // lengths, oldest first (a ring would do)
  std::vector<size_t> head(kDelayQueues, 0);
  uint32_t packets[kDelayQueues] = {}, size[kDelayQueues] = {};
  uint32_t unknown[kDelayQueues] = {};
  for (unsigned q = 0; q < mix.queues; ++q) {
    packets[q] = unknown[q] = mix.backlog;
    size[q] = mix.backlog * 2u * 64;  // as if each were 64 long
  }
  uint64_t prefill_left = uint64_t{mix.prefill} * mix.queues;
  for (uint64_t i = 0; i < events; ++i) {
    if (i % kEventsPerFrame == 0) {
      DelaySnapshot snap;
      for (int q = 0; q < kDelayQueues; ++q) {
        snap.packets[q] = packets[q];
        snap.size[q] = size[q];
      }
      s.snapshots.push_back(snap);
    }
    const uint64_t r = xorshift(&rng);
    const unsigned q = static_cast<unsigned>(r % mix.queues);
    const unsigned step = static_cast<unsigned>(r >> 8 & 7);
    unsigned length = static_cast<unsigned>(r >> 16 & 0xFF);
    unsigned type;  // 1 store, 2 remove, 3 drop
    const bool arrival =
        prefill_left != 0 || static_cast<double>(r >> 40) / double(1 << 24) < mix.arrive;
    if (mix.drops_only) {
      type = 3;
    } else if (arrival) {
      type = packets[q] < mix.capacity ? 1 : 3;
      if (prefill_left != 0) --prefill_left;
    } else {
      type = packets[q] != 0 ? 2 : 1;
    }
    if (type == 1) {
      queued[q].push_back(static_cast<uint8_t>(length));
      ++packets[q];
      size[q] += 2 * length;
    } else if (type == 2) {
      if (unknown[q] != 0) {
        --unknown[q];
        length = 64;
      } else {
        length = queued[q][head[q]++];
        if (head[q] > 4096 && head[q] * 2 > queued[q].size()) {
          queued[q].erase(queued[q].begin(), queued[q].begin() + static_cast<long>(head[q]));
          head[q] = 0;
        }
      }
      --packets[q];
      size[q] -= 2 * length;
    }
    s.words.push_back(pack(type, q, length, step));
  }
  return s;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Histograms {
  DelayHistogram h[kDelayQueues];
};

void to_histogram(const DelayMatch *matches, uint32_t n, void *ctx) {
  for (uint32_t i = 0; i < n; ++i) {
    delay_histogram_add(&static_cast<Histograms *>(ctx)->h[matches[i].queue], matches[i].delay);
  }
}

// Frames [from, to) of the stream into the matcher; `time` is the time
// before the first of them.
void feed(DelayMatcher *m, const Stream &s, size_t from, size_t to, uint64_t time) {
  const size_t n = s.words.size();
  for (size_t f = from; f < to; ++f) {
    delay_frame(m, s.snapshots[f]);
    const size_t end = std::min(n, (f + 1) * kEventsPerFrame);
    for (size_t i = f * kEventsPerFrame; i < end; ++i) {
      const uint32_t w = s.words[i];
      time += w & 0x7FFFF;
      static const char kLetter[4] = {'D', 'S', 'R', 'D'};
      delay_event(m, kLetter[w >> 30], w >> 27 & 7, w >> 19 & 0xFF, time);
    }
  }
}

// The stream's time before frame f, as the time state a stretch is given.
std::vector<uint64_t> frame_times(const Stream &s) {
  std::vector<uint64_t> t(s.snapshots.size() + 1);
  uint64_t time = s.start_time;
  for (size_t i = 0; i < s.words.size(); ++i) {
    if (i % kEventsPerFrame == 0) t[i / kEventsPerFrame] = time;
    time += s.words[i] & 0x7FFFF;
  }
  t[s.snapshots.size()] = time;
  return t;
}

struct Result {
  std::vector<double> seconds;
  std::vector<double> merge_seconds;
  uint64_t matched = 0;
  uint64_t hist_count = 0;
  unsigned __int128 hist_sum = 0;
  size_t bytes = 0;
};

size_t histogram_bytes(const Histograms &h) {
  size_t b = 0;
  for (const DelayHistogram &x : h.h) b += delay_histogram_bytes(x);
  return b;
}

enum class Road { kCount, kHistogram, kSink };

void run_one_pass(const Stream &s, Road road, Result *r) {
  Histograms h;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, road == Road::kSink ? to_histogram : nullptr, &h);
  if (road == Road::kHistogram) m.histograms = h.h;
  const double start = now();
  feed(&m, s, 0, s.snapshots.size(), s.start_time);
  delay_finish(&m);
  r->seconds.push_back(now() - start);
  r->matched = delay_total(m).matched;
  r->hist_count = 0;
  r->hist_sum = 0;
  for (const DelayHistogram &x : h.h) {
    r->hist_count += x.count;
    r->hist_sum += x.sum;
  }
  r->bytes = delay_memory_bytes(m) + histogram_bytes(h);
}

void run_threads(const Stream &s, const std::vector<uint64_t> &times, unsigned threads, Result *r) {
  const size_t frames = s.snapshots.size();
  std::vector<DelayMatcher> stretches(threads);
  std::vector<Histograms> hists(threads);
  const double start = now();
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      const size_t from = frames * k / threads, to = frames * (k + 1) / threads;
      delay_init(&stretches[k], DelayMode::kStretch, nullptr, nullptr);
      stretches[k].histograms = hists[k].h;
      feed(&stretches[k], s, from, to, times[from]);
    });
  }
  for (std::thread &t : pool) t.join();
  const double merge_start = now();
  size_t bytes = 0;
  for (unsigned k = 0; k < threads; ++k) {
    bytes += delay_memory_bytes(stretches[k]) + histogram_bytes(hists[k]);
  }
  Histograms total;
  DelayMatcher carry;
  delay_init(&carry, DelayMode::kWhole, nullptr, nullptr);
  carry.histograms = total.h;
  for (unsigned k = 0; k < threads; ++k) {
    delay_merge_stretch(&carry, &stretches[k]);
    for (int q = 0; q < kDelayQueues; ++q) delay_histogram_merge(&total.h[q], hists[k].h[q]);
  }
  delay_finish(&carry);
  const double end = now();
  r->seconds.push_back(end - start);
  r->merge_seconds.push_back(end - merge_start);
  r->matched = delay_total(carry).matched;
  r->hist_count = 0;
  r->hist_sum = 0;
  for (const DelayHistogram &x : total.h) {
    r->hist_count += x.count;
    r->hist_sum += x.sum;
  }
  r->bytes = std::max(bytes + delay_memory_bytes(carry) + histogram_bytes(total), r->bytes);
}

double min_of(std::vector<double> v) {
  return *std::min_element(v.begin(), v.end());
}
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t events = 24000000;
  int rounds = 5;
  std::vector<unsigned> thread_counts = {2, 6};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      events = strtoull(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      thread_counts = {static_cast<unsigned>(atoi(argv[++i]))};
    } else {
      fprintf(stderr, "usage: %s [--events N] [--rounds R] [--threads T]\n", argv[0]);
      return 2;
    }
  }
  if (events < kEventsPerFrame || rounds < 1 || thread_counts[0] < 1 || thread_counts[0] > 64) {
    fprintf(stderr, "%s: events >= %u, rounds >= 1, threads 1..64\n", argv[0], kEventsPerFrame);
    return 2;
  }
  const std::vector<Mix> mixes = {
      {"8 queues, up to 48 queued", 8, 48, 0, 0, 0.5, false},
      {"8 queues, full, a third dropped", 8, 48, 48 * 8, 0, 0.6, false},
      {"8 queues, up to 1,000 queued", 8, 1000, 500, 0, 0.5, false},
      {"8 queues, 1,000,000 stored and held", 8, 1001000, 1000000, 0, 0.5, false},
      {"8 queues, 1,000,000 queued before", 8, 1000048, 0, 1000000, 0.5, false},
      {"1 queue, up to 48 queued", 1, 48, 0, 0, 0.5, false},
      {"8 queues, every event a drop", 8, 0, 0, 0, 1.0, true},
  };
  printf("%llu events per stream (%u per frame), %d rounds; min and median of the rounds\n\n",
         static_cast<unsigned long long>(events), kEventsPerFrame, rounds);
  printf(
      "| stream | matched | count: M events/s (min, median ns/event) | +hist: M events/s "
      "(min, median ns/event) | +sink: M events/s (min ns/event) |");
  for (unsigned t : thread_counts) printf(" %u threads +hist: M events/s (merge ms) |", t);
  printf(" held MiB (1 pass / threads) | peak RSS MiB |\n|---|---:|---:|---:|---:|");
  for (size_t i = 0; i < thread_counts.size(); ++i) printf("---:|");
  printf("---:|---:|\n");
  for (const Mix &mix : mixes) {
    const Stream s = make_stream(mix, events);
    const std::vector<uint64_t> times = frame_times(s);
    Result count, hist, sink;
    std::vector<Result> par(thread_counts.size());
    for (int r = 0; r < rounds; ++r) {
      run_one_pass(s, Road::kCount, &count);
      run_one_pass(s, Road::kHistogram, &hist);
      run_one_pass(s, Road::kSink, &sink);
      for (size_t k = 0; k < thread_counts.size(); ++k)
        run_threads(s, times, thread_counts[k], &par[k]);
    }
    const double n = static_cast<double>(s.words.size());
    auto rate = [&](const Result &r) { return n / min_of(r.seconds) / 1e6; };
    auto ns = [&](const std::vector<double> &v, bool median) {
      return (median ? median_of(v) : min_of(v)) / n * 1e9;
    };
    printf("| %s | %llu | %.0f (%.2f, %.2f) | %.0f (%.2f, %.2f) |", mix.name,
           static_cast<unsigned long long>(hist.matched), rate(count), ns(count.seconds, false),
           ns(count.seconds, true), rate(hist), ns(hist.seconds, false), ns(hist.seconds, true));
    printf(" %.0f (%.2f)%s |", rate(sink), ns(sink.seconds, false),
           sink.hist_count == hist.hist_count && sink.hist_sum == hist.hist_sum ? "" : " DIFFERS");
    size_t par_bytes = 0;
    for (const Result &p : par) {
      const bool same = p.matched == hist.matched && p.hist_count == hist.hist_count &&
                        p.hist_sum == hist.hist_sum;
      printf(" %.0f (%.1f)%s |", rate(p), median_of(p.merge_seconds) * 1e3, same ? "" : " DIFFERS");
      par_bytes = std::max(par_bytes, p.bytes);
    }
    printf(" %.1f / %.1f | %.0f |\n", static_cast<double>(hist.bytes) / (1 << 20),
           static_cast<double>(par_bytes) / (1 << 20), static_cast<double>(peak_rss_kib()) / 1024);
    fflush(stdout);
  }
  return 0;
}
