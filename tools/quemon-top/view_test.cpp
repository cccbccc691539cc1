// The pieces of the view that decide what a row shows: the interval's
// counters, the sparklines and the fitting of a row into a window.
#include <gtest/gtest.h>

#include <string>

#include "tools/quemon-top/columns.hpp"
#include "tools/quemon-top/history.hpp"
#include "tools/quemon-top/live_counts.hpp"

namespace {

ReportEvent event(char type, uint8_t queue, uint64_t time, uint32_t packets) {
  return ReportEvent{type, queue, 0, time, packets, packets * 3};
}

TEST(LiveCounts, IntervalMaximumStartsFromTheLevelCarriedIn) {
  LiveCounts c;
  live_take(&c, event('S', 2, 10, 5));
  live_take(&c, event('S', 2, 11, 9));
  live_take(&c, event('R', 2, 12, 7));
  IntervalFigures first = live_close_interval(&c);
  EXPECT_EQ(first.queues[2].packets_max, 9u);
  EXPECT_EQ(first.queues[2].packets, 7u);
  EXPECT_EQ(first.queues[2].stores, 2u);
  EXPECT_EQ(first.queues[2].removes, 1u);
  // A queue that only falls in the next interval had its highest level at
  // the start of it, not at its first event.
  live_take(&c, event('R', 2, 20, 6));
  live_take(&c, event('D', 2, 21, 6));
  IntervalFigures second = live_close_interval(&c);
  EXPECT_EQ(second.queues[2].packets_max, 7u);
  EXPECT_EQ(second.queues[2].drops, 1u);
  EXPECT_EQ(second.queues[2].stores, 0u);
  EXPECT_EQ(second.events, 2u);
  EXPECT_EQ(second.total_events, 5u);
  EXPECT_EQ(second.total_drops, 1u);
  EXPECT_EQ(second.first_time, 10u);
  EXPECT_EQ(second.latest_time, 21u);
  // A quiet interval keeps the level and counts nothing.
  IntervalFigures quiet = live_close_interval(&c);
  EXPECT_EQ(quiet.queues[2].packets_max, 6u);
  EXPECT_EQ(quiet.queues[2].drops, 0u);
  EXPECT_EQ(quiet.events, 0u);
  EXPECT_FALSE(quiet.queues[3].seen);
}

TEST(Sparkline, ScalesToTheHighestShownValue) {
  const struct {
    std::deque<uint64_t> values;
    int cells;
    const char *unicode;
    const char *ascii;
  } cases[] = {
      // Fewer intervals than cells: blanks in front; 0 is a blank.
      {{0, 1, 8}, 5, "   \u2581\u2588", "   _#"},
      {{4, 8}, 2, "\u2584\u2588", ":#"},
      // Only the latest `cells` values count, also for the scale: the 100
      // scrolled out.
      {{100, 1, 2}, 2, "\u2584\u2588", ":#"},
      // One packet against four billion still shows.
      {{1, 4000000000u}, 2, "\u2581\u2588", "_#"},
      {{0, 0}, 3, "   ", "   "},
      {{7}, 0, "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sparkline(c.values, c.cells, true), c.unicode) << c.cells;
    EXPECT_EQ(sparkline(c.values, c.cells, false), c.ascii) << c.cells;
  }
}

TEST(History, KeepsTheLatestSixtyIntervals) {
  History h;
  LiveCounts c;
  for (uint32_t i = 1; i <= 70; ++i) {
    live_take(&c, event('D', 0, i, i));
    history_add(&h, live_close_interval(&c));
  }
  ASSERT_EQ(h.queues[0].packets.size(), static_cast<size_t>(kHistory));
  EXPECT_EQ(h.queues[0].packets.front(), 11u);
  EXPECT_EQ(h.queues[0].packets.back(), 70u);
  EXPECT_EQ(h.queues[0].drops.back(), 1u);
  EXPECT_EQ(h.queues[5].packets.back(), 0u);
}

TEST(FitRow, NeverWiderThanTheWindowAndSparklinesGoBeforeColumns) {
  const std::vector<Column> &columns = view_columns();
  const int lowest_kept = 5;  // the queue column alone
  for (int width = 1; width <= 220; ++width) {
    const RowLayout l = fit_row(columns, width, kHistory);
    if (width >= lowest_kept) {
      EXPECT_LE(row_width(columns, l), width) << width;
    }
    EXPECT_LE(l.packet_spark, kHistory);
    if (l.drop_spark > 0) {
      EXPECT_GT(l.packet_spark, 0) << width;
    }
    if (l.packet_spark > 0 || l.drop_spark > 0) {
      EXPECT_EQ(l.columns.size(), columns.size()) << width;
    }
    if (l.packet_spark > 0) {
      EXPECT_GE(l.packet_spark, kLeastSpark) << width;
    }
    EXPECT_FALSE(l.columns.empty());
    EXPECT_EQ(l.columns.front(), 0) << "the queue column stays, width " << width;
  }
}

TEST(FitRow, ColumnsLeaveInRankOrder) {
  const std::vector<Column> &columns = view_columns();
  const char *const all_titles =
      "queue|packets|pkts max|size|drops/s|drop share|p50 delay|p99 delay";
  const struct {
    int width;
    std::string titles;  // the titles that stay, joined by '|'
    int packet_spark, drop_spark;
  } cases[] = {
      {220, all_titles, 60, 60},
      {100, all_titles, 10, 10},
      {90, all_titles, 11, 0},
      {80, all_titles, 0, 0},
      {78, all_titles, 0, 0},
      // Then the columns: size, the median delay, the drop share, the p99.
      {77, "queue|packets|pkts max|drops/s|drop share|p50 delay|p99 delay", 0, 0},
      {60, "queue|packets|pkts max|drops/s|drop share|p99 delay", 0, 0},
      {46, "queue|packets|pkts max|drops/s|p99 delay", 0, 0},
      {40, "queue|packets|pkts max|drops/s", 0, 0},
      {20, "queue|packets", 0, 0},
      {3, "queue", 0, 0},
  };
  for (const auto &c : cases) {
    const RowLayout l = fit_row(columns, c.width, kHistory);
    std::string titles;
    for (int i : l.columns) titles += (titles.empty() ? "" : "|") + std::string(columns[i].title);
    EXPECT_EQ(titles, c.titles) << "width " << c.width;
    EXPECT_EQ(l.packet_spark, c.packet_spark) << "width " << c.width;
    EXPECT_EQ(l.drop_spark, c.drop_spark) << "width " << c.width;
  }
}

TEST(Columns, CellsOfARow) {
  const std::vector<Column> &columns = view_columns();
  RowLayout all = fit_row(columns, 78, kHistory);
  ASSERT_EQ(all.columns.size(), columns.size());
  RowFigures r;
  r.queue = 3;
  r.packets = 12;
  r.packets_max = 48;
  r.size = 4000000000u;
  r.drops = 1;
  r.arrivals = 3;
  r.seconds = 0.5;
  // No packet left with a known store: no delay to show.
  EXPECT_EQ(row_cells(columns, all, r, Units{}),
            "    3         12         48 4000000000        2    33.33 %         -         -");
  r.arrivals = 0;
  r.drops = 0;
  r.delayed = 2;
  r.delay_p50 = 812;
  r.delay_p99 = 123456;
  EXPECT_EQ(row_cells(columns, all, r, Units{}).substr(39),
            "       0          -       812    123.5k");
  // At 50 MHz a count is 20 ns.
  EXPECT_EQ(row_cells(columns, all, r, Units{50e6}).substr(58), "   16.2 us   2.47 ms");
  EXPECT_EQ(title_line(columns, all).size(), row_cells(columns, all, r, Units{}).size());
}

TEST(ShortSeconds, ThreeDigitsAndAUnit) {
  const struct {
    double seconds;
    const char *text;
  } cases[] = {
      {0, "0 s"},         {-1, "0 s"},           {20e-9, "20 ns"},      {999.4e-9, "999 ns"},
      {999.6e-9, "1 us"}, {16.24e-6, "16.2 us"}, {1.234e-3, "1.23 ms"}, {0.5123, "512 ms"},
      {0.99996, "1 s"},   {12.34, "12.3 s"},     {999.7, "1000 s"},     {123456.7, "123457 s"}};
  for (const auto &c : cases) EXPECT_EQ(short_seconds(c.seconds), c.text) << c.seconds;
}

TEST(ShortNumber, FitsItsColumn) {
  const struct {
    double v;
    const char *text;
  } cases[] = {{0, "0"},         {2, "2"},         {2.5, "2.5"},        {812, "812"},
               {9999, "9999"},   {12345, "12.3k"}, {999999, "1000.0k"}, {27.1e6, "27.10M"},
               {3.2e9, "3.20G"}, {-1, "0"}};
  for (const auto &c : cases) EXPECT_EQ(short_number(c.v), c.text) << c.v;
}

}  // namespace
