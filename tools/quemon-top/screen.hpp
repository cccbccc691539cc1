// The terminal view, drawn with ncurses (wide-character build): the
// header, the column titles and a row per queue that has had an event.
// Keys come from the terminal itself (/dev/tty), as standard input
// carries the data.
#pragma once

#include "tools/quemon-top/view_state.hpp"

/// Takes the terminal: the alternate screen, no echo, keys one at a time,
/// no cursor. False (nothing changed) when no terminal can be opened.
bool screen_open();

/// Redraws everything from v.
void screen_draw(const ViewState &v);

/// The next key within `wait_ms`, or -1; a window resize shows as 'R'.
int screen_key(int wait_ms);

/// Gives the terminal back as it was: main screen, echo, cursor.
void screen_close();
