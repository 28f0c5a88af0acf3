#pragma once

// Input events and the decoder that turns the bytes an xterm-compatible terminal sends into them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::tui {

enum class KeyCode : std::uint8_t {
  character,  // printable text in `KeyEvent::text`
  enter,
  tab,
  backspace,
  escape,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  insert,
  del,
  function,  // F1..F12, number in `KeyEvent::function`
};

struct KeyEvent {
  KeyCode code = KeyCode::character;
  std::string text;  // UTF-8 of the character for `character`; empty otherwise
  int function = 0;  // 1..12 for `function`
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  // The key's binding name: the character itself for printable keys ("q", "?", "Q"), "space",
  // else modifiers then the key, joined by "+": "ctrl+p", "shift+tab", "alt+x", "enter",
  // "escape", "up", "pageup", "pagedown", "home", "end", "delete", "insert", "backspace", "f5".
  // Shift is named only for keys that have no shifted character.
  std::string name() const;
  // True for text that a text input should insert (a character without ctrl or alt).
  bool is_text() const { return code == KeyCode::character && !ctrl && !alt; }
  bool operator==(const KeyEvent&) const = default;
};

// A key event from its binding name (the inverse of KeyEvent::name); an unknown name gives a
// character key with that text. For tests and key tables.
KeyEvent key(std::string_view name);

enum class MouseAction : std::uint8_t { press, release, move, wheel_up, wheel_down, wheel_left, wheel_right };
enum class MouseButton : std::uint8_t { none, left, middle, right };

struct MouseEvent {
  MouseAction action = MouseAction::press;
  MouseButton button = MouseButton::left;
  int x = 0;  // 0-based cell column
  int y = 0;  // 0-based cell row
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const MouseEvent&) const = default;
};

// Text pasted while bracketed paste is on: delivered whole, never read as keys.
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct ResizeEvent {
  int width = 0;
  int height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent>;

// Readable form of an event for test failure messages: "key(ctrl+p)", "mouse(press left 3,4)".
std::string describe(const Event& event);

// Decodes terminal input bytes into events. Bytes may arrive split anywhere: an incomplete
// sequence is held until more bytes arrive. A lone ESC is ambiguous (the Escape key or the start
// of a sequence), so it stays pending until the caller's short timeout calls flush().
// Unknown escape sequences are dropped whole; invalid UTF-8 bytes are dropped.
class InputDecoder {
 public:
  // Decodes every complete event in what was held plus `bytes`.
  std::vector<Event> feed(std::string_view bytes);
  // True when bytes are held that flush() would decide (arm the escape timeout).
  bool has_pending() const { return !m_pending.empty() && !m_in_paste; }
  // The pending bytes taken as final: a lone ESC is the Escape key, ESC and one character is
  // that character with alt, anything else incomplete is dropped. A paste that has not ended
  // is kept (pastes end only with their end marker).
  std::vector<Event> flush();

 private:
  enum class Step { done, need_more, drop };
  // Decodes one event at the start of `m_pending`; sets `consumed`.
  Step decode_one(std::size_t& consumed, std::vector<Event>& out, bool final);
  Step decode_escape(std::size_t& consumed, std::vector<Event>& out, bool final);
  Step decode_csi(std::size_t& consumed, std::vector<Event>& out);
  void take_paste(std::vector<Event>& out);

  std::string m_pending;
  bool m_in_paste = false;
  std::string m_paste;
};

}  // namespace korvel::tui
