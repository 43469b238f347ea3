#include "events_x11.h"

#include <poll.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: a reply taken only if it is in

#include <cerrno>

void x11Events::dispatch(const xcb_generic_event_t& e) {
  uint8_t type = e.response_type & 0x7f;
  for (const registration& r : handlers_)
    if (r.type == type) r.h(e);
}

void x11Events::dispatchWhile(xcb_generic_event_t* (*next)(xcb_connection_t*)) {
  // A handler may look for a reply and so add to readAhead_: each event is
  // moved out before it is dispatched.
  for (size_t i = 0; i < readAhead_.size(); ++i) {
    x11Reply<xcb_generic_event_t> e = std::move(readAhead_[i]);
    dispatch(*e);
  }
  readAhead_.clear();
  while (x11Reply<xcb_generic_event_t> e{next(c_)}) dispatch(*e);
}

std::optional<void*> x11Events::poll(unsigned int sequence) {
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  // Reads the socket when the reply is not in yet; the events it brings
  // would wait in libxcb's queue, unannounced, until someone pumped.
  bool in = xcb_poll_for_reply(c_, sequence, &reply, &error) != 0;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) readAhead_.emplace_back(e);
  if (!in) return std::nullopt;
  std::free(error);
  return reply;
}

void* x11Events::wait(unsigned int sequence, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  xcb_flush(c_);
  for (;;) {
    // Reading the socket is what brings the reply in; the events that come
    // with it go to their handlers.
    pump();
    if (std::optional<void*> r = poll(sequence)) return *r;
    if (!readable(deadline)) {
      if (!xcb_connection_has_error(c_)) xcb_discard_reply(c_, sequence);
      return nullptr;
    }
  }
}

bool x11Events::readable(std::chrono::steady_clock::time_point deadline) {
  if (!readAhead_.empty()) return true;
  for (;;) {
    if (xcb_connection_has_error(c_)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}
