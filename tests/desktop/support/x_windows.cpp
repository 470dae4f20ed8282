/*
 * Talks to the X server over a connection separate from GTK's. Windows are found by walking the
 * root's children and reading their properties; close requests and pings go out as WM_PROTOCOLS
 * messages through Impl::send. Other programs' windows can vanish between two requests, so the
 * methods that touch them hold an IgnoreErrors meanwhile. Without a display each method returns
 * its empty or false result at once, except wait_for_window, which keeps asking until its limit.
 */
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>

#include "eventually.h"

namespace pelmo_test {

namespace {

// Returning is enough to carry on; Xlib's default handler would end the process.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// While it lives, X errors (a window that went meanwhile) are ignored. The
// handler is the process's, so it is put back at once: GTK's own error traps
// rely on GTK's handler.
class IgnoreErrors {
 public:
  explicit IgnoreErrors(Display* display) : display_(display) {
    // Errors arrive late, with later replies. This round trip brings in those of earlier requests
    // while the old handler is still in place.
    XSync(display_, False);
    old_ = XSetErrorHandler(ignore_error);
  }
  ~IgnoreErrors() {
    // Errors of the requests made in this scope must arrive before the old handler returns, or it
    // would get them.
    XSync(display_, False);
    XSetErrorHandler(old_);
  }
  IgnoreErrors(const IgnoreErrors&) = delete;
  IgnoreErrors& operator=(const IgnoreErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler old_ = nullptr;
};

}  // namespace

struct XClient::Impl {
  Display* display = nullptr;
  Atom pid = 0, name = 0, utf8 = 0, protocols = 0, delete_window = 0, ping = 0;
  // The number of the last ping sent, used to tell its answer from older ones.
  long stamp = 0;

  // The property `property` of `window` as raw items of `format` bits; empty when it has none.
  std::vector<unsigned char> property(Window window, Atom property, Atom type, int format, unsigned long* items) {
    Atom got_type = 0;
    int got_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    *items = 0;
    // The 1024 counts 32-bit units, so at most 4096 bytes are read and a longer title is cut.
    // False leaves the property on the window.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &got_type, &got_format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
      return {};
    }
    std::vector<unsigned char> out;
    if (got_type == type && got_format == format) {
      // Xlib hands 32-bit items as longs.
      const std::size_t size = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      // Where long has 8 bytes, a single process id fills 8 bytes here, and windows_of reads it
      // back as a long.
      out.assign(data, data + count * size);
      *items = count;
    }
    XFree(data);
    return out;
  }

  // The root window's children, the program's top windows among them.
  std::vector<Window> top_windows() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      out.assign(children, children + count);
      if (children) XFree(children);
    }
    return out;
  }

  // The first item is the protocol's atom and the second a time stamp; the third is the window for
  // a ping and 0 for a close request.
  void send(Window window, long first, long second, long third) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    event.xclient.data.l[2] = third;
    // No event mask: the event goes to the client that made the window.
    XSendEvent(display, window, False, NoEventMask, &event);
  }
};

XClient::XClient() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (!impl_->display) return;
  Display* d = impl_->display;
  // False makes the server create an atom that does not exist yet, so no lookup here comes back as
  // None.
  impl_->pid = XInternAtom(d, "_NET_WM_PID", False);
  impl_->name = XInternAtom(d, "_NET_WM_NAME", False);
  impl_->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl_->protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  impl_->delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  impl_->ping = XInternAtom(d, "_NET_WM_PING", False);
}

XClient::~XClient() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool XClient::connected() const { return impl_->display != nullptr; }

std::vector<TopWindow> XClient::windows_of(pid_t pid) {
  std::vector<TopWindow> found;
  Display* d = impl_->display;
  if (!d) return found;
  IgnoreErrors ignore(d);
  for (Window window : impl_->top_windows()) {
    XWindowAttributes attributes{};
    // A window that went after the tree was read fails here and is passed over, as is one that is
    // not shown.
    if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable) continue;
    unsigned long items = 0;
    auto owner = impl_->property(window, impl_->pid, XA_CARDINAL, 32, &items);
    // The count is tested first: a window without the property gives an empty vector, which must
    // not be read.
    if (items != 1 || *reinterpret_cast<const long*>(owner.data()) != pid) continue;
    auto title = impl_->property(window, impl_->name, impl_->utf8, 8, &items);
    found.push_back({window, std::string(title.begin(), title.end())});
  }
  return found;
}

std::optional<TopWindow> XClient::wait_for_window(pid_t pid, std::string_view title,
                                                  std::chrono::milliseconds limit) {
  std::optional<TopWindow> seen;
  eventually(
      [&] {
        // Each round lists the windows afresh, so one that gets its title only after it is shown
        // is still found.
        for (auto& window : windows_of(pid))
          if (window.title == title) seen = window;
        return seen.has_value();
      },
      limit);
  return seen;
}

bool XClient::exists(unsigned long id) {
  Display* d = impl_->display;
  if (!d) return false;
  IgnoreErrors ignore(d);
  const auto windows = impl_->top_windows();
  return std::find(windows.begin(), windows.end(), id) != windows.end();
}

void XClient::request_close(unsigned long id) {
  if (!impl_->display) return;
  IgnoreErrors ignore(impl_->display);
  impl_->send(id, static_cast<long>(impl_->delete_window), CurrentTime, 0);
}

bool XClient::answers_ping(unsigned long id, std::chrono::milliseconds limit) {
  Display* d = impl_->display;
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  // With a new stamp for each ping, a late answer to ping 1 is not taken for the answer to ping 2.
  const long stamp = ++impl_->stamp;
  bool answered = false;
  {
    // The end of this block syncs, which puts the ping on the wire before the wait begins.
    IgnoreErrors ignore(d);
    // The answer goes to the root window, to whoever listens for its children's changes.
    XSelectInput(d, root, SubstructureNotifyMask);
    impl_->send(id, static_cast<long>(impl_->ping), stamp, static_cast<long>(id));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!answered) {
    // The queue is emptied before poll: events that Xlib has already read no longer make the
    // socket readable, and poll would sleep past them.
    while (!answered && XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      answered = event.type == ClientMessage && event.xclient.window == root &&
                 event.xclient.message_type == impl_->protocols &&
                 static_cast<Atom>(event.xclient.data.l[0]) == impl_->ping && event.xclient.data.l[1] == stamp;
    }
    // The time left is worked out anew in each round, so unrelated events do not extend the limit.
    // It must be positive for poll, which takes a negative timeout as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd ready{ConnectionNumber(d), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
  // Deselecting comes first, so that no new notifications follow once the sync below has emptied
  // the queue.
  XSelectInput(d, root, NoEventMask);
  XSync(d, True);  // what came meanwhile is not an answer to a later ping
  return answered;
}

}  // namespace pelmo_test
