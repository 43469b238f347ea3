#include "events_x11.h"

#include <poll.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: a reply taken only if it is in

#include <cerrno>

void x11Events::dispatchWhile(xcb_generic_event_t* (*next)(xcb_connection_t*)) {
  while (x11Reply<xcb_generic_event_t> e{next(c_)}) {
    uint8_t type = e->response_type & 0x7f;
    for (const registration& r : handlers_)
      if (r.type == type) r.h(*e);
  }
}

std::optional<void*> x11Events::poll(unsigned int sequence) {
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (!xcb_poll_for_reply(c_, sequence, &reply, &error)) return std::nullopt;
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
