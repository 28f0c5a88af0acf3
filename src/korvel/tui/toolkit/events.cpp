/*
 * Turns raw terminal input bytes into key, mouse, paste and resize events, and converts key names
 * to and from KeyEvent. InputDecoder::feed appends bytes to m_pending and decodes one event at a
 * time from its front. Incomplete UTF-8 sequences, escape sequences and a lone ESC stay pending
 * until more bytes arrive or flush() forces a decision. decode_one sends ESC to decode_escape,
 * which handles CSI (decode_csi), SS3, ESC ESC and ESC-as-alt. A CSI 200~ sequence switches to
 * paste mode, where take_paste collects text until the end marker.
 */
#include "korvel/tui/toolkit/events.hpp"

#include <array>
#include <charconv>

#include "korvel/util/utf8.hpp"

namespace korvel::tui {

namespace {

struct NamedCode {
  std::string_view name;
  KeyCode code;
};
// key() uses this table to map names to codes and name() uses it to map codes back; the "esc"
// alias is handled only in key().
constexpr std::array<NamedCode, 14> k_key_names{{
    {"enter", KeyCode::enter},
    {"tab", KeyCode::tab},
    {"backspace", KeyCode::backspace},
    {"escape", KeyCode::escape},
    {"up", KeyCode::up},
    {"down", KeyCode::down},
    {"left", KeyCode::left},
    {"right", KeyCode::right},
    {"home", KeyCode::home},
    {"end", KeyCode::end},
    {"pageup", KeyCode::page_up},
    {"pagedown", KeyCode::page_down},
    {"insert", KeyCode::insert},
    {"delete", KeyCode::del},
}};

// Terminator of a bracketed paste; its start, CSI 200~, is recognised in decode_csi.
constexpr std::string_view k_paste_end = "\x1b[201~";

KeyEvent special(KeyCode code) {
  KeyEvent k;
  k.code = code;
  return k;
}

KeyEvent character(std::string text) {
  KeyEvent k;
  k.text = std::move(text);
  return k;
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
void apply_modifier(KeyEvent& k, int param) {
  // Parameter 0 (missing) or 1 means no modifiers. For example, 6 gives bits 5, which is shift and
  // ctrl.
  if (param < 2) return;
  int bits = param - 1;
  k.shift = (bits & 1) != 0;
  k.alt = (bits & 2) != 0;
  k.ctrl = (bits & 4) != 0;
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 would start overlong forms, 0x80-0xbf are continuation bytes, and
  // leads above 0xf4 would go past U+10FFFF; all of these return 0.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

std::vector<int> split_params(std::string_view params) {
  std::vector<int> out;
  std::size_t start = 0;
  // Using <= gives a trailing empty field: "" gives {0}, "1;5" gives {1,5}, "1;" gives {1,0}. A
  // field that is not a number stays 0.
  while (start <= params.size()) {
    std::size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    int value = 0;
    std::from_chars(params.data() + start, params.data() + end, value);
    out.push_back(value);
    start = end + 1;
  }
  return out;
}

bool decode_control(unsigned char c, KeyEvent& k) {
  switch (c) {
    case '\r':
      k = special(KeyCode::enter);
      return true;
    case '\t':
      k = special(KeyCode::tab);
      return true;
    // 0x08 is caught here before the ctrl-letter range, so it reads as backspace, never ctrl+h;
    // likewise tab and enter are never reported as ctrl+i and ctrl+m.
    case 0x7f:
    case 0x08:
      k = special(KeyCode::backspace);
      return true;
    case 0x00:
      k = character(" ");
      k.ctrl = true;
      return true;
    default:
      break;
  }
  // 0x01 gives ctrl+a, 0x1a gives ctrl+z; ESC (0x1b) never reaches here because decode_one handles
  // it first.
  if (c >= 0x01 && c <= 0x1a) {
    k = character(std::string(1, static_cast<char>('a' + c - 1)));
    k.ctrl = true;
    return true;
  }
  if (c >= 0x1c && c <= 0x1f) {
    // 0x1c to 0x1f give ctrl+\, ctrl+], ctrl+^ and ctrl+_.
    k = character(std::string(1, static_cast<char>('\\' + c - 0x1c)));
    k.ctrl = true;
    return true;
  }
  return false;
}

}  // namespace

std::string KeyEvent::name() const {
  std::string out;
  if (ctrl) out += "ctrl+";
  if (alt) out += "alt+";
  if (code == KeyCode::character) {
    if (text == " ") return out + "space";
    return out + text;
  }
  // A shift+ prefix is written only for special keys; characters carry their shifted form in the
  // text.
  if (shift) out += "shift+";
  if (code == KeyCode::function) return out + "f" + std::to_string(function);
  for (const NamedCode& n : k_key_names) {
    if (n.code == code) return out + std::string(n.name);
  }
  return out;
}

KeyEvent key(std::string_view name) {
  KeyEvent k;
  std::string_view rest = name;
  for (;;) {
    // Each prefix needs something after it, so a bare "ctrl+" stays character text. "ctrl+alt+x"
    // gives ctrl, alt and text "x".
    if (rest.size() > 5 && rest.starts_with("ctrl+")) {
      k.ctrl = true;
      rest.remove_prefix(5);
    } else if (rest.size() > 4 && rest.starts_with("alt+")) {
      k.alt = true;
      rest.remove_prefix(4);
    } else if (rest.size() > 6 && rest.starts_with("shift+")) {
      k.shift = true;
      rest.remove_prefix(6);
    } else {
      break;
    }
  }
  if (rest == "space") {
    k.text = " ";
    return k;
  }
  if (rest == "esc") rest = "escape";
  for (const NamedCode& n : k_key_names) {
    if (n.name == rest) {
      k.code = n.code;
      return k;
    }
  }
  // Only f1 to f12 count as function keys; "f13" or "fx" fall through to character text.
  if (rest.size() >= 2 && rest.size() <= 3 && rest[0] == 'f' && rest[1] >= '1' && rest[1] <= '9') {
    int number = 0;
    auto [ptr, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), number);
    if (ec == std::errc() && ptr == rest.data() + rest.size() && number >= 1 && number <= 12) {
      k.code = KeyCode::function;
      k.function = number;
      return k;
    }
  }
  // Any other name becomes the key's text as written, without checking.
  k.text = std::string(rest);
  return k;
}

std::string describe(const Event& event) {
  struct Visitor {
    std::string operator()(const KeyEvent& k) const { return "key(" + k.name() + ")"; }
    std::string operator()(const MouseEvent& m) const {
      static constexpr std::array<std::string_view, 7> actions{
          "press", "release", "move", "wheel_up", "wheel_down", "wheel_left", "wheel_right"};
      static constexpr std::array<std::string_view, 4> buttons{"none", "left", "middle", "right"};
      return "mouse(" + std::string(actions[static_cast<int>(m.action)]) + " " +
             std::string(buttons[static_cast<int>(m.button)]) + " " + std::to_string(m.x) + "," +
             std::to_string(m.y) + ")";
    }
    std::string operator()(const PasteEvent& p) const { return "paste(" + p.text + ")"; }
    std::string operator()(const ResizeEvent& r) const {
      return "resize(" + std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
    }
  };
  return std::visit(Visitor{}, event);
}

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  // Bytes left from the previous call come first, so a sequence split across reads is completed
  // here.
  m_pending.append(bytes);
  std::vector<Event> out;
  for (;;) {
    if (m_in_paste) {
      take_paste(out);
      // The paste end marker has not arrived yet; everything else waits for more bytes.
      if (m_in_paste) return out;
      continue;
    }
    if (m_pending.empty()) break;
    std::size_t consumed = 0;
    Step step = decode_one(consumed, out, false);
    if (step == Step::need_more) break;
    // A drop step also consumes its bytes, producing no event.
    m_pending.erase(0, consumed);
  }
  return out;
}

std::vector<Event> InputDecoder::flush() {
  std::vector<Event> out;
  while (!m_pending.empty() && !m_in_paste) {
    std::size_t consumed = 0;
    // final makes a lone ESC the Escape key and drops truncated sequences instead of waiting for
    // more.
    Step step = decode_one(consumed, out, true);
    if (step == Step::need_more) {
      m_pending.clear();
      break;
    }
    m_pending.erase(0, consumed);
    // A paste started by the last sequence collects what is pending; if it is unterminated, the
    // loop stops and the paste stays open.
    if (m_in_paste) take_paste(out);
  }
  return out;
}

void InputDecoder::take_paste(std::vector<Event>& out) {
  std::size_t end = m_pending.find(k_paste_end);
  if (end == std::string::npos) {
    // Keep a tail that may be the start of the end marker; the rest is paste text.
    std::size_t keep = std::min(m_pending.size(), k_paste_end.size() - 1);
    m_paste.append(m_pending, 0, m_pending.size() - keep);
    m_pending.erase(0, m_pending.size() - keep);
    return;
  }
  m_paste.append(m_pending, 0, end);
  m_pending.erase(0, end + k_paste_end.size());
  // A paste event is emitted even when the pasted text is empty.
  out.emplace_back(PasteEvent{std::move(m_paste)});
  m_paste.clear();
  m_in_paste = false;
}

InputDecoder::Step InputDecoder::decode_one(std::size_t& consumed, std::vector<Event>& out, bool final) {
  auto c = static_cast<unsigned char>(m_pending[0]);
  if (c == 0x1b) return decode_escape(consumed, out, final);
  KeyEvent k;
  if (decode_control(c, k)) {
    consumed = 1;
    out.emplace_back(std::move(k));
    return Step::done;
  }
  std::size_t length = utf8_sequence_length(c);
  // A continuation byte or impossible lead byte is skipped on its own, so decoding picks up again
  // at the next byte.
  if (length == 0) {
    consumed = 1;
    return Step::drop;
  }
  if (m_pending.size() < length) {
    if (!final) return Step::need_more;
    consumed = m_pending.size();
    return Step::drop;
  }
  std::string_view piece(m_pending.data(), length);
  // Only the lead byte is dropped on failure, so the following bytes are decoded again as fresh
  // input.
  if (!util::is_valid_utf8(piece)) {
    consumed = 1;
    return Step::drop;
  }
  consumed = length;
  out.emplace_back(character(std::string(piece)));
  return Step::done;
}

InputDecoder::Step InputDecoder::decode_escape(std::size_t& consumed, std::vector<Event>& out, bool final) {
  // A lone ESC may be the start of a sequence, so it waits; only flush() turns it into the Escape
  // key.
  if (m_pending.size() == 1) {
    if (!final) return Step::need_more;
    consumed = 1;
    out.emplace_back(special(KeyCode::escape));
    return Step::done;
  }
  auto next = static_cast<unsigned char>(m_pending[1]);
  if (next == '[' || next == 'O') {
    // At flush, a bare "ESC [" or "ESC O" is read as alt+[ or alt+O.
    if (m_pending.size() == 2 && final) {
      consumed = 2;
      KeyEvent k = character(std::string(1, static_cast<char>(next)));
      k.alt = true;
      out.emplace_back(std::move(k));
      return Step::done;
    }
    if (next == '[') {
      Step step = decode_csi(consumed, out);
      if (step == Step::need_more && final) {
        consumed = m_pending.size();
        return Step::drop;
      }
      return step;
    }
    if (m_pending.size() < 3) return final ? (consumed = m_pending.size(), Step::drop) : Step::need_more;
    consumed = 3;
    switch (m_pending[2]) {
      case 'A':
        out.emplace_back(special(KeyCode::up));
        return Step::done;
      case 'B':
        out.emplace_back(special(KeyCode::down));
        return Step::done;
      case 'C':
        out.emplace_back(special(KeyCode::right));
        return Step::done;
      case 'D':
        out.emplace_back(special(KeyCode::left));
        return Step::done;
      case 'H':
        out.emplace_back(special(KeyCode::home));
        return Step::done;
      case 'F':
        out.emplace_back(special(KeyCode::end));
        return Step::done;
      case 'M':
        out.emplace_back(special(KeyCode::enter));
        return Step::done;
      case 'P':
      case 'Q':
      case 'R':
      case 'S': {
        KeyEvent k = special(KeyCode::function);
        // SS3 P to S give f1 to f4.
        k.function = m_pending[2] - 'P' + 1;
        out.emplace_back(std::move(k));
        return Step::done;
      }
      default:
        // An unknown SS3 final byte still consumes all three bytes.
        return Step::drop;
    }
  }
  if (next == 0x1b) {
    // ESC ESC: the first is the Escape key (nothing continues a sequence with a second ESC).
    consumed = 1;
    out.emplace_back(special(KeyCode::escape));
    return Step::done;
  }
  // ESC followed by a key: that key with alt.
  std::vector<Event> inner;
  // decode_one always reads from m_pending[0], so the ESC is removed for the inner call and the
  // buffer is restored afterwards. "\x1bx" gives alt+x with consumed 2.
  std::string saved = m_pending;
  m_pending.erase(0, 1);
  std::size_t inner_consumed = 0;
  Step step = decode_one(inner_consumed, inner, final);
  m_pending = std::move(saved);
  if (step == Step::need_more) return step;
  consumed = inner_consumed + 1;
  for (Event& e : inner) {
    if (auto* k = std::get_if<KeyEvent>(&e)) k->alt = true;
    out.push_back(std::move(e));
  }
  return step;
}

InputDecoder::Step InputDecoder::decode_csi(std::size_t& consumed, std::vector<Event>& out) {
  // ESC [ parameters (0x30-0x3f) intermediates (0x20-0x2f) final (0x40-0x7e).
  std::size_t i = 2;
  while (i < m_pending.size() && m_pending[i] >= 0x30 && m_pending[i] <= 0x3f) ++i;
  while (i < m_pending.size() && m_pending[i] >= 0x20 && m_pending[i] <= 0x2f) ++i;
  // No final byte yet; the CSI waits for more input, or is dropped when flushing.
  if (i >= m_pending.size()) return Step::need_more;
  char final_byte = m_pending[i];
  consumed = i + 1;
  // consumed already includes the bad byte, so the whole sequence is discarded.
  if (final_byte < 0x40 || final_byte > 0x7e) return Step::drop;
  std::string_view params(m_pending.data() + 2, i - 2);

  // SGR mouse report "ESC [ < b ; x ; y" ending in M for press or m for release; the 1-based
  // coordinates become 0-based.
  if (!params.empty() && params[0] == '<' && (final_byte == 'M' || final_byte == 'm')) {
    std::vector<int> p = split_params(params.substr(1));
    if (p.size() != 3) return Step::drop;
    MouseEvent m;
    int b = p[0];
    m.x = p[1] - 1;
    m.y = p[2] - 1;
    m.shift = (b & 4) != 0;
    m.alt = (b & 8) != 0;
    m.ctrl = (b & 16) != 0;
    static constexpr MouseButton buttons[] = {MouseButton::left, MouseButton::middle, MouseButton::right,
                                              MouseButton::none};
    // Bit 64 means a wheel event, with the low two bits choosing the direction; bit 32 means
    // motion, where low bits 3 map to no button. "\x1b[<64;10;5M" gives wheel_up at (9,4).
    if ((b & 64) != 0) {
      static constexpr MouseAction wheels[] = {MouseAction::wheel_up, MouseAction::wheel_down,
                                               MouseAction::wheel_left, MouseAction::wheel_right};
      m.action = wheels[b & 3];
      m.button = MouseButton::none;
    } else if ((b & 32) != 0) {
      m.action = MouseAction::move;
      m.button = buttons[b & 3];
    } else {
      m.action = final_byte == 'M' ? MouseAction::press : MouseAction::release;
      m.button = buttons[b & 3];
    }
    out.emplace_back(m);
    return Step::done;
  }

  std::vector<int> p = split_params(params);
  // "\x1b[1;5A" has modifier 5, giving ctrl+up.
  int modifier = p.size() >= 2 ? p[1] : 0;
  KeyEvent k;
  switch (final_byte) {
    case 'A':
      k = special(KeyCode::up);
      break;
    case 'B':
      k = special(KeyCode::down);
      break;
    case 'C':
      k = special(KeyCode::right);
      break;
    case 'D':
      k = special(KeyCode::left);
      break;
    case 'H':
      k = special(KeyCode::home);
      break;
    case 'F':
      k = special(KeyCode::end);
      break;
    case 'Z':
      k = special(KeyCode::tab);
      k.shift = true;
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      k = special(KeyCode::function);
      k.function = final_byte - 'P' + 1;
      break;
    case '~': {
      int number = p.empty() ? 0 : p[0];
      if (number == 200) {
        // Emits no event; from now on, feed routes bytes to take_paste until the end marker.
        m_in_paste = true;
        m_paste.clear();
        return Step::done;
      }
      struct Tilde {
        int number;
        KeyCode code;
        int function;
      };
      // "\x1b[15~" gives f5. "\x1b[3;2~" gives delete, and its modifier 2 then adds shift.
      static constexpr Tilde table[] = {
          {1, KeyCode::home, 0},       {2, KeyCode::insert, 0},     {3, KeyCode::del, 0},
          {4, KeyCode::end, 0},        {5, KeyCode::page_up, 0},    {6, KeyCode::page_down, 0},
          {7, KeyCode::home, 0},       {8, KeyCode::end, 0},        {11, KeyCode::function, 1},
          {12, KeyCode::function, 2},  {13, KeyCode::function, 3},  {14, KeyCode::function, 4},
          {15, KeyCode::function, 5},  {17, KeyCode::function, 6},  {18, KeyCode::function, 7},
          {19, KeyCode::function, 8},  {20, KeyCode::function, 9},  {21, KeyCode::function, 10},
          {23, KeyCode::function, 11}, {24, KeyCode::function, 12},
      };
      bool found = false;
      for (const Tilde& t : table) {
        if (t.number == number) {
          k = special(t.code);
          // Non-function keys get 0 from the table, so function is only set for f-keys.
          k.function = t.function;
          found = true;
          break;
        }
      }
      if (!found) return Step::drop;
      break;
    }
    default:
      return Step::drop;
  }
  apply_modifier(k, modifier);
  out.emplace_back(std::move(k));
  return Step::done;
}

}  // namespace korvel::tui
