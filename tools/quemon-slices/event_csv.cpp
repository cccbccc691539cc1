/*
 * Formats events as CSV text and passes it to an OutputFile in batches. event_csv_begin has to run
 * first, because it sets the output and the clock rate that picks the unit of the last column.
 * event_csv_row then gathers rows in csv->rows, and event_csv_end passes on what is left. The time
 * of the first row becomes the zero of the relative column.
 */
#include "tools/quemon-slices/event_csv.hpp"

#include <charconv>

namespace {

constexpr size_t kBatch = 256 * 1024;

// The decimal digits of v at p; returns their end. p has 20 bytes of room.
char *put_decimal(char *p, uint64_t v) {
  // The largest uint64_t has 20 digits. They come out lowest first, so 305 is held as 5, 0, 3 and
  // copied backwards.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

int hand_over(EventCsv *csv, std::string *error) {
  const int status = output_write(csv->out, csv->rows.data(), csv->rows.size(), error);
  // Cleared whatever the status, so a failed batch is not offered again.
  csv->rows.clear();
  return status;
}

}  // namespace

int event_csv_begin(EventCsv *csv, OutputFile *out, double clock_hz, std::string *error) {
  csv->out = out;
  csv->clock_hz = clock_hz;
  csv->rows = clock_hz > 0 ? "time,queue,type,length,packets,size,rel_seconds\n"
                           : "time,queue,type,length,packets,size,rel_counts\n";
  return hand_over(csv, error);
}

int event_csv_row(EventCsv *csv, const ReportEvent &ev, std::string *error) {
  if (!csv->started) {
    csv->started = true;
    csv->first = ev.time;
  }
  char line[160];
  char *p = line;
  char *const end = line + sizeof line;
  p = put_decimal(p, ev.time);
  *p++ = ',';
  *p++ = static_cast<char>('0' + ev.queue);
  static const char *const kNames[3] = {",store,", ",remove,", ",drop,"};
  static const size_t kLengths[3] = {7, 8, 6};
  const int k = type_index(ev.type);
  for (size_t i = 0; i < kLengths[k]; ++i) *p++ = kNames[k][i];
  p = put_decimal(p, ev.length);
  *p++ = ',';
  p = put_decimal(p, ev.packets);
  *p++ = ',';
  p = put_decimal(p, ev.size);
  *p++ = ',';
  // Rows follow the input, whose time may step back (several runs in one file).
  const bool before = ev.time < csv->first;
  // The times are unsigned, so the smaller is taken from the larger: first 100 and time 40 give
  // 60, written as -60.
  const uint64_t distance = before ? csv->first - ev.time : ev.time - csv->first;
  if (csv->clock_hz > 0) {
    const double seconds = static_cast<double>(distance) / csv->clock_hz;
    p = std::to_chars(p, end, before ? -seconds : seconds, std::chars_format::fixed, 9).ptr;
  } else {
    if (before) *p++ = '-';
    p = put_decimal(p, distance);
  }
  *p++ = '\n';
  csv->rows.append(line, static_cast<size_t>(p - line));
  return csv->rows.size() >= kBatch ? hand_over(csv, error) : 0;
}

int event_csv_end(EventCsv *csv, std::string *error) {
  return hand_over(csv, error);
}
