#include "platform/linux/x11/x11_input_synthesizer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/linux/x11/x11_connection.h"

namespace varnolt {

namespace {

struct KeysymsDeleter {
  void operator()(KeySym* k) const { XFree(k); }
};

// Keycodes that this process remapped, oldest first. Reusing the oldest one when no spare is
// left keeps a character that was just typed from changing under a slow client.
struct RemappedKeycodes {
  std::mutex mutex;
  std::deque<KeyCode> order;
};
RemappedKeycodes& remapped() {
  static RemappedKeycodes r;
  return r;
}

unsigned button_number(MouseButton b) {
  switch (b) {
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
    case MouseButton::Left:
      break;
  }
  return 1;
}

KeySym named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::Tab:
      return XK_Tab;
    case NamedKey::Return:
      return XK_Return;
    case NamedKey::Escape:
      return XK_Escape;
    case NamedKey::Backspace:
      break;
  }
  return XK_BackSpace;
}

// The keysym of one byte of text; NoSymbol for a control character without a key.
KeySym char_keysym(unsigned char c) {
  if (c >= 0x20 && c <= 0x7e) return c;  // Latin-1 keysyms equal the character codes
  switch (c) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      return NoSymbol;
  }
}

int to_int16(std::int32_t v) { return std::clamp<std::int32_t>(v, -32768, 32767); }

class X11InputSynthesizer final : public InputSynthesizer {
 public:
  explicit X11InputSynthesizer(std::unique_ptr<X11Connection> conn) : conn_(std::move(conn)) {}
  ~X11InputSynthesizer() override {
    if (!conn_->broken()) XSync(d(), False);
  }

  // The protocol carries 16-bit coordinates: a far-off position is limited to them rather than
  // wrapped, so the server puts the pointer on the nearest edge.
  bool move_to(std::int32_t x, std::int32_t y) override {
    return sent(XTestFakeMotionEvent(d(), DefaultScreen(d()), to_int16(x), to_int16(y), CurrentTime));
  }
  bool press(MouseButton b) override { return sent(XTestFakeButtonEvent(d(), button_number(b), True, CurrentTime)); }
  bool release(MouseButton b) override { return sent(XTestFakeButtonEvent(d(), button_number(b), False, CurrentTime)); }
  bool click(MouseButton b) override {
    const bool down = press(b);
    return release(b) && down;
  }
  bool click_key(NamedKey k) override { return type_keysym(named_keysym(k)); }
  bool type_text(std::string_view text) override {
    bool ok = true;
    for (unsigned char c : text) {
      const KeySym ks = char_keysym(c);
      ok = (ks != NoSymbol && type_keysym(ks)) && ok;
    }
    return ok;
  }
  // A round trip: the server has the events when it returns, and the errors they caused are
  // read here rather than blamed on a later event's keymap change.
  bool flush() override {
    conn_->sync_ok();
    return !conn_->broken();
  }

 private:
  Display* d() const { return conn_->display(); }
  bool sent(Status status) const { return status != 0 && !conn_->broken(); }

  bool tap(KeyCode code) {
    const bool down = sent(XTestFakeKeyEvent(d(), code, True, CurrentTime));
    return sent(XTestFakeKeyEvent(d(), code, False, CurrentTime)) && down;
  }

  bool type_keysym(KeySym ks) {
    if (conn_->broken()) return false;
    XkbStateRec state{};
    const unsigned group = XkbGetState(d(), XkbUseCoreKbd, &state) == Success ? state.group : 0;
    if (const KeyCode code = XKeysymToKeycode(d(), ks)) {
      if (XkbKeycodeToKeysym(d(), code, group, 0) == ks) return tap(code);
      const KeyCode shift = XKeysymToKeycode(d(), XK_Shift_L);
      if (shift && XkbKeycodeToKeysym(d(), code, group, 1) == ks) {
        const bool down = sent(XTestFakeKeyEvent(d(), shift, True, CurrentTime));
        const bool typed = tap(code);
        return sent(XTestFakeKeyEvent(d(), shift, False, CurrentTime)) && down && typed;
      }
    }
    const KeyCode spare = spare_keycode();
    if (!spare) return false;
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(d(), spare, 2, both, 1);
    // The new mapping must reach the server (and its MappingNotify the clients) before the key.
    if (!conn_->sync_ok()) return false;
    return tap(spare);
  }

  // A keycode without any keysym, else the oldest keycode that this process remapped.
  KeyCode spare_keycode() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d(), &min, &max);
    if (max < min) return 0;
    std::unique_ptr<KeySym, KeysymsDeleter> map(
        XGetKeyboardMapping(d(), static_cast<KeyCode>(min), max - min + 1, &per));
    if (!map || per <= 0) return 0;
    RemappedKeycodes& r = remapped();
    std::lock_guard lock(r.mutex);
    KeyCode chosen = 0;
    for (int code = max; code >= min && !chosen; --code) {
      const KeySym* syms = map.get() + std::size_t(code - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) chosen = static_cast<KeyCode>(code);
    }
    if (!chosen && !r.order.empty()) {
      chosen = r.order.front();
      r.order.pop_front();
    }
    if (chosen) {
      std::erase(r.order, chosen);
      r.order.push_back(chosen);
    }
    return chosen;
  }

  std::unique_ptr<X11Connection> conn_;
};

}  // namespace

std::unique_ptr<InputSynthesizer> open_x11_input_synthesizer() {
  auto conn = X11Connection::open();
  if (!conn) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(conn->display(), &event_base, &error_base, &major, &minor)) return nullptr;
  return std::make_unique<X11InputSynthesizer>(std::move(conn));
}

}  // namespace varnolt
