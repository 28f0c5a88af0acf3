#pragma once

// The terminal toolkit in one include. Layers, bottom up:
//
//   cell_buffer   cells with grapheme widths and styles; borders; the ANSI diff of two frames
//   events        key, mouse, paste and resize events; the decoder of terminal input bytes
//   terminal      raw mode and the alternate screen, given back on every way out
//   event_loop    poll() over descriptors, timers, and tasks posted from worker threads
//   style_sheet   box styles, declarations and CSS-like sheets applied by selector
//   widget        the box model, layout of children, drawing, key bindings
//   ui            the screen, the modal stack, focus, key precedence, rendering into a buffer
//   widgets       label, button, text input, checkbox, radio set, option list, select,
//                 scroll view, data table, progress bar, loading indicator
//   app           runs a Ui in the real terminal: one write per changed frame
//
// A screen is a widget tree; everything below the app layer works without a terminal, so tests
// render into a CellBuffer and drive the Ui with events:
//
//   Ui ui;
//   auto screen = vertical("Screen");
//   auto& name = screen->emplace<TextInput>("", "table name");
//   screen->emplace<Button>("Save", ButtonVariant::primary, [&] { save(name.value()); });
//   ui.set_root(std::move(screen));
//   ui.add_style_sheet(StyleSheet::parse(text, "app.tcss"));
//
//   CellBuffer buffer(80, 24);       // in a test
//   ui.dispatch(key("tab"));
//   ui.render(buffer);
//
//   App app(ui);                     // in the program
//   ui.bind_global("q", "Quit", [&] { app.quit(); });
//   app.run();

#include "korvel/tui/toolkit/app.hpp"
#include "korvel/tui/toolkit/cell_buffer.hpp"
#include "korvel/tui/toolkit/event_loop.hpp"
#include "korvel/tui/toolkit/events.hpp"
#include "korvel/tui/toolkit/style_sheet.hpp"
#include "korvel/tui/toolkit/terminal.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/tui/toolkit/widget.hpp"
#include "korvel/tui/toolkit/widgets.hpp"
