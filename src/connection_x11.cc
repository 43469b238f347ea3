#include "connection_x11.h"

#include <poll.h>
#include <pthread.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// One connection attempt, shared by the caller and the thread that makes it:
// whichever of them is left last frees it.
struct attempt {
  std::string display;
  std::optional<std::string> cookie;
  std::vector<xcb_extension_t*> extensions;
  std::mutex lock;
  std::condition_variable doneSignal;
  bool done = false;       // the thread has finished
  bool abandoned = false;  // the caller has given up waiting
  xcb_connection_t* c = nullptr;
};

void connectNow(attempt& a) {
  static const char cookieName[] = "MIT-MAGIC-COOKIE-1";
  // An empty authorization, not libxcb's own pick, when there is no cookie.
  xcb_auth_info_t auth{};
  if (a.cookie) {
    auth.namelen = sizeof cookieName - 1;
    auth.name = const_cast<char*>(cookieName);
    auth.datalen = static_cast<int>(a.cookie->size());
    auth.data = a.cookie->data();
  }
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(a.display.c_str(), &auth, nullptr);
  // Asked now, answered with whatever the caller asks next (answered()).
  if (!xcb_connection_has_error(c))
    for (xcb_extension_t* e : a.extensions) xcb_prefetch_extension_data(c, e);
  std::lock_guard<std::mutex> held(a.lock);
  if (a.abandoned) {
    xcb_disconnect(c);
    return;
  }
  a.c = c;
  a.done = true;
  a.doneSignal.notify_one();
}

}  // namespace

x11Connection x11Connection::open(const std::string& display,
                                  const std::optional<std::string>& cookie,
                                  std::chrono::milliseconds bound,
                                  std::initializer_list<xcb_extension_t*> extensions) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  auto a = std::make_shared<attempt>();
  a->display = display;
  a->cookie = cookie;
  a->extensions.push_back(&xcb_test_id);
  a->extensions.insert(a->extensions.end(), extensions.begin(), extensions.end());
  // The thread starts with every signal blocked, so that a signal meant for
  // the process is never taken by it: it may still be on its way out when
  // the session starts taking its signals through a signalfd, which only
  // the main thread's mask arranges. Until then the main thread takes them
  // by their default action, as before.
  bool started = true;
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  try {
    std::thread([a] { connectNow(*a); }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  // No thread (a sandbox refusing clone, a thread limit): as libxcb alone
  // would do it.
  if (!started) connectNow(*a);
  std::unique_lock<std::mutex> held(a->lock);
  if (!a->doneSignal.wait_until(held, deadline, [&] { return a->done; })) {
    a->abandoned = true;
    return x11Connection(nullptr, deadline);
  }
  return x11Connection(a->c, deadline);
}

bool x11Connection::answered() {
  if (c_ == nullptr || timedOut_) return false;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (roundTrip(std::max(left, std::chrono::milliseconds(1)))) return true;
  if (xcb_connection_has_error(c_) == 0) timedOut_ = true;
  return false;
}

uint32_t x11Connection::resourceBase() const {
  return c_ ? xcb_get_setup(c_)->resource_id_base : 0;
}

x11Connection::xwaylandQuery x11Connection::askXwayland() const {
  static constexpr std::string_view extension = "XWAYLAND", emulation = "RANDR Emulation",
                                    allowCommits = "_XWAYLAND_ALLOW_COMMITS";
  // The atoms only if they exist: asking must not make them.
  return {xcb_query_extension(c_, extension.size(), extension.data()),
          xcb_intern_atom(c_, 1, emulation.size(), emulation.data()),
          xcb_intern_atom(c_, 1, allowCommits.size(), allowCommits.data())};
}

namespace {
// As Xwayland names its outputs: XWAYLAND and a number.
bool isXwaylandOutputName(std::string_view name) {
  constexpr std::string_view prefix = "XWAYLAND";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

bool x11Connection::isXwayland(xwaylandQuery asked) const {
  using atomReply = x11Reply<xcb_intern_atom_reply_t>;
  x11Reply<xcb_query_extension_reply_t> extension(xcb_query_extension_reply(c_, asked.extension, nullptr));
  atomReply emulation(xcb_intern_atom_reply(c_, asked.emulation, nullptr));
  atomReply allowCommits(xcb_intern_atom_reply(c_, asked.allowCommits, nullptr));
  if (extension && extension->present) return true;
  auto exists = [](const atomReply& a) { return a && a->atom != XCB_ATOM_NONE; };
  return exists(emulation) && exists(allowCommits) && hasXwaylandOutputs();
}

bool x11Connection::hasXwaylandOutputs() const {
  auto left = [this] {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };
  // libxcb waits, without a bound, for the extension's answer before the
  // first request of it goes out: that answer comes first, through a bounded
  // round trip.
  xcb_prefetch_extension_data(c_, &xcb_randr_id);
  if (!roundTrip(left())) return false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return false;
  // The outputs of the first screen (Xwayland has one), then all their names
  // asked at once.
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  auto resources = events_->await<xcb_randr_get_screen_resources_current_reply_t>(
      xcb_randr_get_screen_resources_current(c_, root).sequence, left());
  if (!resources) return false;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  std::vector<unsigned int> infoAsked;
  for (int i = 0; i < count; ++i)
    infoAsked.push_back(
        xcb_randr_get_output_info(c_, outputs[i], resources->config_timestamp).sequence);
  bool named = false;
  for (unsigned int sequence : infoAsked) {
    auto info = events_->await<xcb_randr_get_output_info_reply_t>(sequence, left());
    if (!info) continue;
    std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                          static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
    named = named || isXwaylandOutputName(name);
  }
  return named;
}

x11Connection::xtest x11Connection::checkXtest() const {
  if (c_ == nullptr) return xtest::unanswered;
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c_, &xcb_test_id);
  if (reply == nullptr || xcb_connection_has_error(c_)) return xtest::unanswered;
  return reply->present ? xtest::present : xtest::absent;
}

void x11Connection::grabControl() const { xcb_test_grab_control(c_, 1); }

bool x11Connection::roundTrip() const {
  x11Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  return xcb_connection_has_error(c_) == 0;
}

bool x11Connection::roundTrip(std::chrono::milliseconds bound) const {
  if (c_ == nullptr || xcb_connection_has_error(c_)) return false;
  return events_->await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, bound) !=
         nullptr;
}

void x11Connection::close() {
  events_.reset();
  if (c_) xcb_disconnect(std::exchange(c_, nullptr));
}

namespace {
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }
}  // namespace

std::string connectionFailure(int code, const char* display, int screen) {
  std::string name = display ? quoted(display) : std::string("(unset)");
  switch (code) {
    case setupTimedOut:
      return "the server on " + name + " did not complete the connection set-up within " +
             std::to_string(setupBound.count() / 1000) + " s";
    case XCB_CONN_CLOSED_PARSE_ERR:
      if (display == nullptr || *display == '\0') return "DISPLAY is not set";
      return "cannot parse display name " + name;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "display " + name + " has no screen " + std::to_string(screen);
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory connecting to display " + name;
    case XCB_CONN_ERROR:
      return "cannot connect to display " + name +
             " (no server there, connection refused, or authorization refused)";
    default:
      return "connection to display " + name + " failed (xcb error " + std::to_string(code) + ")";
  }
}
