#include "platform/linux/x11/x11_screen_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "platform/linux/x11/x11_connection.h"

namespace varnolt {

namespace {

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct ImageDeleter {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

// One XShm image attached to the server, sized for one monitor.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(X11Connection& conn, unsigned width, unsigned height) {
    Display* d = conn.display();
    const int screen = DefaultScreen(d);
    std::unique_ptr<ShmImage> s(new ShmImage(d));
    s->image_.reset(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &s->info_, width, height));
    if (!s->image_) return nullptr;
    s->info_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(s->image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (s->info_.shmid < 0) return nullptr;
    void* addr = shmat(s->info_.shmid, nullptr, 0);
    // Marked for removal now: the segment goes once both sides have detached.
    shmctl(s->info_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    s->info_.shmaddr = s->image_->data = static_cast<char*>(addr);
    s->info_.readOnly = False;
    if (!XShmAttach(d, &s->info_) || !conn.sync_ok()) return nullptr;
    s->attached_ = true;
    return s;
  }
  ~ShmImage() {
    if (attached_) XShmDetach(display_, &info_);
    if (image_) image_->data = nullptr;  // the segment is not Xlib's to free
    image_.reset();
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }
  XImage* image() const { return image_.get(); }
  unsigned width() const { return static_cast<unsigned>(image_->width); }
  unsigned height() const { return static_cast<unsigned>(image_->height); }

 private:
  explicit ShmImage(Display* d) : display_(d) {}
  Display* display_;
  XShmSegmentInfo info_{};
  Image image_;
  bool attached_ = false;
};

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

// An XImage's own bytes when they are B, G, R, X already (the usual 24-bit visual); otherwise
// the image converted into `converted`.
BgraView bgra_of(const XImage& img, BgraPicture& converted) {
  if (img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 && img.green_mask == 0xff00 &&
      img.blue_mask == 0xff) {
    const auto stride = static_cast<std::size_t>(img.bytes_per_line);
    return BgraView{{reinterpret_cast<const std::uint8_t*>(img.data), stride * static_cast<std::size_t>(img.height)},
                    stride,
                    static_cast<std::uint32_t>(img.width),
                    static_cast<std::uint32_t>(img.height)};
  }
  // Any other visual: slow, but correct.
  BgraPicture& p = converted;
  p.width = static_cast<std::uint32_t>(img.width);
  p.height = static_cast<std::uint32_t>(img.height);
  p.pixels.resize(std::size_t{p.width} * p.height * 4);
  const std::size_t row = std::size_t{p.width} * 4;
  const int rs = shift_of(img.red_mask), gs = shift_of(img.green_mask), bs = shift_of(img.blue_mask);
  const unsigned long rm = img.red_mask >> rs, gm = img.green_mask >> gs, bm = img.blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long max) { return static_cast<std::uint8_t>(max ? v * 255 / max : 0); };
  XImage& mutable_img = const_cast<XImage&>(img);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const unsigned long px = XGetPixel(&mutable_img, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* out = &p.pixels[y * row + x * 4];
      out[0] = scale((px >> bs) & bm, bm);
      out[1] = scale((px >> gs) & gm, gm);
      out[2] = scale((px >> rs) & rm, rm);
      out[3] = 255;
    }
  return p.view();
}

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  Result<std::vector<MonitorId>> list_monitors() override {
    auto monitors = query_monitors();
    if (!monitors.ok()) return Result<std::vector<MonitorId>>::failure(monitors.error());
    std::vector<MonitorId> ids;
    for (const auto& [id, geometry] : monitors.value()) ids.push_back(id);
    return ids;
  }

  std::optional<float> scale_factor(MonitorId) override { return 1.0f; }
  std::optional<std::uint32_t> mode_width(MonitorId monitor) override {
    auto g = geometry_of(monitor);
    if (!g) return std::nullopt;
    return g->width;
  }
  std::optional<std::uint32_t> mode_height(MonitorId monitor) override {
    auto g = geometry_of(monitor);
    if (!g) return std::nullopt;
    return g->height;
  }
  std::optional<std::int32_t> origin_x(MonitorId monitor) override {
    auto g = geometry_of(monitor);
    if (!g) return std::nullopt;
    return g->x;
  }
  std::optional<std::int32_t> origin_y(MonitorId monitor) override {
    auto g = geometry_of(monitor);
    if (!g) return std::nullopt;
    return g->y;
  }

  ScreenChange change_since_capture(MonitorId monitor) override {
    if (!connect()) return ScreenChange::changed;  // the capture reports why
    if (!damage_) return ScreenChange::unknown;
    read_events();
    if (conn_->broken() || damaged_ || captured_ != monitor) return ScreenChange::changed;
    return ScreenChange::unchanged;
  }

  Result<BgraView> capture(MonitorId monitor) override {
    auto monitors = query_monitors();
    if (!monitors.ok()) return Result<BgraView>::failure(monitors.error());
    std::optional<Geometry> geometry;
    for (const auto& [id, g] : monitors.value())
      if (id == monitor) geometry = g;
    if (!geometry) return Result<BgraView>::failure("monitor desconectado");
    if (geometry->width == 0 || geometry->height == 0) return Result<BgraView>::failure("monitor vazio");
    // Whatever is drawn from here on raises the next damage event; what the read below misses of
    // it is read next time.
    captured_.reset();
    if (damage_) {
      read_events();
      XDamageSubtract(conn_->display(), damage_, None, None);
      damaged_ = false;
    }
    auto picture = read(*geometry);
    if (picture.ok()) {
      captured_ = monitor;
      captured_area_ = *geometry;
    } else {
      damaged_ = true;
      layout_current_ = false;  // the listing may be what failed the read
    }
    return picture;
  }

 private:
  using MonitorList = std::vector<std::pair<MonitorId, Geometry>>;

  // The root window's pixels of one monitor, through XShm when the server offers it.
  Result<BgraView> read(const Geometry& g) {
    Display* d = conn_->display();
    const Window root = DefaultRootWindow(d);
    if (use_shm_) {
      if (!shm_ || shm_->width() != g.width || shm_->height() != g.height) {
        shm_.reset();
        shm_ = ShmImage::create(*conn_, g.width, g.height);
        if (!shm_) use_shm_ = false;  // e.g. a server on another host: plain requests from now on
      }
      if (shm_) {
        // Read in place: the view points into the segment until the next capture.
        if (XShmGetImage(d, root, shm_->image(), g.x, g.y, AllPlanes) && conn_->answered_ok())
          return bgra_of(*shm_->image(), converted_);
        shm_.reset();
        return Result<BgraView>::failure("XShmGetImage falhou");
      }
    }
    image_.reset(XGetImage(d, root, g.x, g.y, g.width, g.height, AllPlanes, ZPixmap));
    conn_->answered_ok();
    if (!image_) return Result<BgraView>::failure("XGetImage falhou");
    return bgra_of(*image_, converted_);
  }

  // Takes the events that have arrived, without a round trip: one still on its way is taken on
  // the next call. A damage notification on the monitor last read means its picture may differ
  // from that read; drawing elsewhere on the root window changes nothing of it. RandR
  // notifications and the root window's ConfigureNotify (which adding or deleting a monitor
  // raises) mean the monitors may have changed as well.
  void read_events() {
    Display* d = conn_->display();
    while (!conn_->broken() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_base_ + XDamageNotify) {
        if (touches_captured_area(reinterpret_cast<const XDamageNotifyEvent&>(event).area)) damaged_ = true;
      } else if (event.type == ConfigureNotify ||
                 (has_randr_ && (event.type == randr_event_base_ + RRScreenChangeNotify ||
                                 event.type == randr_event_base_ + RRNotify))) {
        damaged_ = true;
        layout_current_ = false;
      }
    }
  }

  bool touches_captured_area(const XRectangle& area) const {
    if (!captured_area_) return true;
    const Geometry& m = *captured_area_;
    const long left = std::max<long>(area.x, m.x), top = std::max<long>(area.y, m.y);
    const long right = std::min<long>(long{area.x} + area.width, long{m.x} + m.width);
    const long bottom = std::min<long>(long{area.y} + area.height, long{m.y} + m.height);
    return left < right && top < bottom;
  }

  // A live connection with XRandR 1.5, opening a new one when there is none or it broke.
  bool connect() {
    if (conn_ && !conn_->broken()) return true;
    shm_.reset();
    image_.reset();
    conn_.reset();
    damage_ = 0;  // went with its connection
    damaged_ = true;
    layout_current_ = false;
    captured_.reset();
    captured_area_.reset();
    conn_ = X11Connection::open();
    if (!conn_) return false;
    Display* d = conn_->display();
    int error_base = 0, major = 0, minor = 0;
    has_randr_ = XRRQueryExtension(d, &randr_event_base_, &error_base) && XRRQueryVersion(d, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
    use_shm_ = XShmQueryExtension(d);
    // Damage on the root window covers every window drawn on the screen; without the extension
    // every capture reads.
    if (XDamageQueryExtension(d, &damage_event_base_, &error_base) && XDamageQueryVersion(d, &major, &minor)) {
      // Each notification names the area newly drawn since the damage was last cleared, so that
      // drawing outside the captured monitor can be told apart.
      damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportDeltaRectangles);
      if (has_randr_) XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
      XSelectInput(d, DefaultRootWindow(d), StructureNotifyMask);
      if (!conn_->sync_ok()) damage_ = 0;
    }
    return true;
  }

  // The monitors as XRandR lists them. Where the events that announce a change are read, the last
  // listing holds until one of them arrives; otherwise every call lists afresh.
  Result<MonitorList> query_monitors() {
    if (!connect()) return Result<MonitorList>::failure("display indisponível");
    if (!has_randr_) return Result<MonitorList>::failure("XRandR 1.5 indisponível");
    if (damage_) {
      read_events();
      if (layout_current_) return monitors_;
    }
    Display* d = conn_->display();
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> list(XRRGetMonitors(d, DefaultRootWindow(d), True, &count));
    if (conn_->broken()) return Result<MonitorList>::failure("display perdido");
    MonitorList out;
    geometries_.clear();
    for (int i = 0; list && i < count; ++i) {
      const XRRMonitorInfo& m = list.get()[i];
      const Geometry g{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)};
      out.push_back({static_cast<MonitorId>(m.name), g});
      geometries_[static_cast<MonitorId>(m.name)] = g;
    }
    monitors_ = out;
    layout_current_ = damage_ != 0;
    return out;
  }

  // The monitor's place in root coordinates as the last listing or capture saw it, so that size
  // and origin describe the picture just taken; listed afresh when it is not known yet. The
  // monitor's own geometry, not its first output's mode: under `xrandr --scale` or for a monitor
  // made of several outputs only the geometry covers the whole picture.
  std::optional<Geometry> geometry_of(MonitorId monitor) {
    if (!geometries_.contains(monitor) && !query_monitors().ok()) return std::nullopt;
    auto g = geometries_.find(monitor);
    if (g == geometries_.end()) return std::nullopt;
    return g->second;
  }

  std::unique_ptr<X11Connection> conn_;
  std::unique_ptr<ShmImage> shm_;  // released before the connection it belongs to
  Image image_;                    // the last XGetImage picture, while the caller's view may use it
  BgraPicture converted_;          // the last picture of an unusual visual, converted
  bool has_randr_ = false;
  bool use_shm_ = false;
  int randr_event_base_ = 0;
  Damage damage_ = 0;  // on the root window, reporting each area newly drawn
  int damage_event_base_ = 0;
  bool damaged_ = true;                    // drawn on since the last read began
  std::optional<MonitorId> captured_;      // the monitor of the last successful read
  std::optional<Geometry> captured_area_;  // its place on the root window at that read
  MonitorList monitors_;                   // the last listing
  std::map<MonitorId, Geometry> geometries_;
  bool layout_current_ = false;  // no change announced since that listing
};

}  // namespace

std::unique_ptr<ScreenCapturer> open_x11_screen_capturer() { return std::make_unique<X11ScreenCapturer>(); }

}  // namespace varnolt
