/*
 * Drives the terminal through ncurses, from screen_open to screen_close, with screen_draw and
 * screen_key usable only in between. Each draw rebuilds the whole picture from the ViewState and
 * the current window size, so nothing about the layout is kept from one draw to the next. The open
 * screen, its key stream and the choice of sparkline characters are globals shared by these
 * functions.
 */
#include "tools/quemon-top/screen.hpp"

#include <curses.h>
#include <langinfo.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

SCREEN *g_screen = nullptr;
FILE *g_keys = nullptr;
// Depends on the locale's character set, so setlocale must have run before screen_open.
bool g_unicode = false;

// Text cut to the window, so nothing ever wraps onto the next line.
void put_line(int y, const std::string &text) {
  if (y >= LINES) return;
  mvaddnstr(y, 0, text.c_str(), static_cast<int>(std::min<size_t>(text.size(), COLS)));
}

}  // namespace

bool screen_open() {
  g_keys = fopen("/dev/tty", "r");
  if (g_keys == nullptr) return false;
  g_screen = newterm(nullptr, stdout, g_keys);
  if (g_screen == nullptr) {
    fclose(g_keys);
    g_keys = nullptr;
    return false;
  }
  set_term(g_screen);
  // The block characters need a UTF-8 terminal; elsewhere an ASCII ramp.
  g_unicode = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  curs_set(0);
  return true;
}

void screen_draw(const ViewState &v) {
  // Clears only the ncurses buffer; refresh then sends just the cells that differ from what the
  // terminal shows.
  erase();
  const std::vector<std::string> header = header_lines(v);
  int y = 0;
  for (const std::string &line : header) put_line(y++, line);
  ++y;
  const std::vector<Column> &columns = view_columns();
  const RowLayout layout = fit_row(columns, COLS, kHistory);
  std::string titles = title_line(columns, layout);
  if (layout.packet_spark > 0) {
    std::string t = "packets, latest " + std::to_string(layout.packet_spark);
    // Pads or cuts the title to the sparkline's width, so that the drops title starts above its
    // own sparkline: at 11 cells it becomes "packets, la".
    t.resize(static_cast<size_t>(layout.packet_spark), ' ');
    titles += " " + t;
  }
  if (layout.drop_spark > 0) titles += " drops, latest " + std::to_string(layout.drop_spark);
  attron(A_BOLD);
  put_line(y++, titles);
  attroff(A_BOLD);
  bool any = false;
  for (int q = 0; q < kViewQueues; ++q) {
    if (!v.last.queues[q].seen) continue;
    any = true;
    // The sparklines below do not go through put_line and its height check. Queues that do not fit
    // are left out.
    if (y >= LINES) break;
    const std::string cells = row_cells(columns, layout, row_figures(v, q), v.units);
    put_line(y, cells);
    // The layout left room for the sparklines, which are wider in bytes
    // than in cells.
    if (layout.packet_spark > 0) {
      const std::string s = sparkline(v.history.queues[q].packets, layout.packet_spark, g_unicode);
      mvaddstr(y, static_cast<int>(cells.size()) + 1, s.c_str());
    }
    if (layout.drop_spark > 0) {
      const std::string s = sparkline(v.history.queues[q].drops, layout.drop_spark, g_unicode);
      // The 2 is one blank before each sparkline: with 78 cells of columns and sparklines of 10,
      // they start at 79 and 90 and end within a width of 100.
      mvaddstr(y, static_cast<int>(cells.size()) + layout.packet_spark + 2, s.c_str());
    }
    ++y;
  }
  if (!any) put_line(y, "(no queue event yet)");
  refresh();
}

int screen_key(int wait_ms) {
  timeout(wait_ms);
  const int c = getch();
  // A typed capital R returns the same value, and main redraws for either.
  if (c == KEY_RESIZE) return 'R';
  return c == ERR ? -1 : c;
}

void screen_close() {
  // Makes a second call, or one without an open screen, harmless.
  if (g_screen == nullptr) return;
  curs_set(1);
  endwin();
  fflush(stdout);
  delscreen(g_screen);
  g_screen = nullptr;
  // Closed only after delscreen, since the screen reads its keys from this stream.
  fclose(g_keys);
  g_keys = nullptr;
}
