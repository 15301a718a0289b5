// An XDND drag source for the window tests (xdotool cannot start a drag): drags the given files
// or URIs onto the window under a root point and drops them there if that window accepts.
// Usage: xdnd_drag X Y ITEM... (on $DISPLAY); an ITEM that starts with "/" is a file, which must
// exist, and is offered as its file:// URI; any other ITEM is offered as it is.
//
// It owns XdndSelection and offers text/uri-list and text/plain; it finds the deepest window
// with XdndAware along the way down to the point, sends XdndEnter and XdndPosition, and waits
// for XdndStatus; then XdndDrop if the drop is accepted (answering the requests for the data)
// or XdndLeave if it is refused. Standard output, one line a step:
//   "unaware" (no window under the point takes drops), or "target 0xID version V";
//   "accepted", "refused" or "no status";
//   after a drop: "sent TYPE" for each piece of data handed over, then "finished",
//   "finished refused" (the target dropped nothing) or "no finish".
// Exit status 0 when the exchange ran (whatever the target answered), 1 on a failure here.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kVersion = 5;

struct Atoms {
  Atom aware, selection, enter, position, status, leave, drop, finished, type_list, action_copy, uri_list, text_plain,
      utf8_string, targets, timestamp_probe;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        type_list(XInternAtom(d, "XdndTypeList", False)),
        action_copy(XInternAtom(d, "XdndActionCopy", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        text_plain(XInternAtom(d, "text/plain", False)),
        utf8_string(XInternAtom(d, "UTF8_STRING", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        timestamp_probe(XInternAtom(d, "XDND_DRAG_TIMESTAMP", False)) {}
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A file:// URI of an absolute path; bytes outside the unreserved set and "/" are escaped.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

// The XDND version a window takes drops with, 0 when it takes none.
long aware_version(Display* display, const Atoms& atoms, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  if (XGetWindowProperty(display, window, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_ATOM && format == 32 && count == 1) {
    version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return version;
}

// The deepest window under the root point that carries XdndAware, and its version.
std::pair<Window, long> drop_target(Display* display, const Atoms& atoms, Window root, int x, int y) {
  std::pair<Window, long> found{None, 0};
  for (Window window = root; window != None;) {
    if (long version = aware_version(display, atoms, window); version > 0) found = {window, version};
    int wx = 0, wy = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, root, window, x, y, &wx, &wy, &child)) break;
    window = child;
  }
  return found;
}

// A server timestamp: the time of a property change on our own window.
Time server_time(Display* display, const Atoms& atoms, Window window) {
  const unsigned char nothing = 0;
  XChangeProperty(display, window, atoms.timestamp_probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  return event.xproperty.time;
}

void send_message(Display* display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// Hands the dragged data to whoever asks for it while the drag lasts.
class Offer {
 public:
  Offer(Display* display, const Atoms& atoms, std::string uri_list, std::string text)
      : display_(display), atoms_(atoms), uri_list_(std::move(uri_list)), text_(std::move(text)) {}

  void answer(const XSelectionRequestEvent& request) {
    Atom property = request.property == None ? request.target : request.property;
    if (request.target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.uri_list, atoms_.text_plain, atoms_.utf8_string};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
    } else if (const std::string* data = data_for(request.target)) {
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      char* name = XGetAtomName(display_, request.target);
      say(std::string("sent ") + (name ? name : "?"));
      if (name) XFree(name);
    } else {
      property = None;
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

 private:
  const std::string* data_for(Atom target) const {
    if (target == atoms_.uri_list) return &uri_list_;
    if (target == atoms_.text_plain || target == atoms_.utf8_string) return &text_;
    return nullptr;
  }

  Display* display_;
  const Atoms& atoms_;
  std::string uri_list_;
  std::string text_;
};

// Handles events until `done` takes one (true) or the time is up (false); requests for the data
// are answered on the way.
bool wait_for(Display* display, Offer& offer, std::chrono::milliseconds timeout,
              const std::function<bool(const XEvent&)>& done) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        offer.answer(event.xselectionrequest);
      } else if (done(event)) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: xdnd_drag X Y ITEM...\n");
    return 1;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  std::string uri_list, text;
  for (int i = 3; i < argc; ++i) {
    std::string item = argv[i];
    if (!item.empty() && item[0] == '/') {
      struct stat info {};
      if (stat(item.c_str(), &info) != 0) {
        std::fprintf(stderr, "xdnd_drag: no file %s\n", item.c_str());
        return 1;
      }
      item = file_uri(item);
    }
    uri_list += item + "\r\n";
    text += (text.empty() ? "" : "\n") + item;
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xdnd_drag: cannot open the display\n");
    return 1;
  }
  const Atoms atoms(display);
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask;
  const Window source = XCreateWindow(display, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                      CWOverrideRedirect | CWEventMask, &attributes);
  const Atom types[] = {atoms.uri_list, atoms.text_plain};
  XChangeProperty(display, source, atoms.type_list, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types), 2);
  const Time time = server_time(display, atoms, source);
  XSetSelectionOwner(display, atoms.selection, source, time);
  if (XGetSelectionOwner(display, atoms.selection) != source) {
    std::fprintf(stderr, "xdnd_drag: cannot own XdndSelection\n");
    return 1;
  }
  Offer offer(display, atoms, uri_list, text);

  const auto [target, target_version] = drop_target(display, atoms, root, x, y);
  if (target == None || target_version < 3) {
    say("unaware");
    XCloseDisplay(display);
    return 0;
  }
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", target);
  say(std::string("target ") + id + " version " + std::to_string(target_version));
  const long version = target_version < kVersion ? target_version : kVersion;
  const long src = static_cast<long>(source);
  const long action = static_cast<long>(atoms.action_copy);

  send_message(display, target, atoms.enter, src, version << 24, static_cast<long>(types[0]),
               static_cast<long>(types[1]), None);
  send_message(display, target, atoms.position, src, 0, (static_cast<long>(x) << 16) | (y & 0xffff),
               static_cast<long>(time), action);

  bool accepted = false;
  const bool answered = wait_for(display, offer, std::chrono::seconds(5), [&, target = target](const XEvent& e) {
    if (e.type != ClientMessage || e.xclient.message_type != atoms.status ||
        static_cast<Window>(e.xclient.data.l[0]) != target)
      return false;
    accepted = (e.xclient.data.l[1] & 1) != 0;
    return true;
  });
  if (!answered || !accepted) {
    say(answered ? "refused" : "no status");
    send_message(display, target, atoms.leave, src, 0, 0, 0, 0);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  say("accepted");

  send_message(display, target, atoms.drop, src, 0, static_cast<long>(time), 0, 0);
  bool dropped = false;
  const bool finished = wait_for(display, offer, std::chrono::seconds(10), [&, target = target](const XEvent& e) {
    if (e.type != ClientMessage || e.xclient.message_type != atoms.finished ||
        static_cast<Window>(e.xclient.data.l[0]) != target)
      return false;
    dropped = version < 5 || (e.xclient.data.l[1] & 1) != 0;
    return true;
  });
  say(!finished ? "no finish" : dropped ? "finished" : "finished refused");
  XCloseDisplay(display);
  return 0;
}
