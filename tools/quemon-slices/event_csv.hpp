// Every selected event as one CSV row, for pandas and spreadsheets:
//
//   time,queue,type,length,packets,size,rel_counts      (rel_seconds with a clock rate)
//
// with the type written out (store, remove, drop) and the time again
// relative to the table's first row, which keeps full precision where a
// 62-bit count does not (gnuplot, spreadsheets).
#pragma once

#include <string>

#include "tools/quemon-slices/output_file.hpp"
#include "tools/quemon-slices/report_event.hpp"

struct EventCsv {
  OutputFile *out = nullptr;
  double clock_hz = 0;  ///< > 0: the relative time in seconds
  bool started = false;
  uint64_t first = 0;  ///< time of the first row
  std::string rows;    ///< rows not yet handed to the output
};

/// Writes the header row. 0, or -1 with *error.
int event_csv_begin(EventCsv *csv, OutputFile *out, double clock_hz, std::string *error);

/// One row. 0, or -1 with *error.
int event_csv_row(EventCsv *csv, const ReportEvent &ev, std::string *error);

/// Hands the last rows to the output (which the caller closes). 0 or -1.
int event_csv_end(EventCsv *csv, std::string *error);
