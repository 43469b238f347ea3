// The one reader of an X connection's events and replies. Units that follow
// the server's changes register for the event types they care about, and
// whoever reads the connection (the backend when its descriptor is ready or
// after a write, anyone waiting for a reply) hands every event read to them
// through pump(): no unit reads events of its own, so none can swallow what
// another needed. A reply is waited for only through await(), bounded: a
// server that stopped answering holds the caller for the bound at most. Every
// reply and error is freed through x11Reply.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct x11Free {
  void operator()(void* p) const { std::free(p); }
};
// A reply (or event, or error) as libxcb allocates it.
template <class T>
using x11Reply = std::unique_ptr<T, x11Free>;

class x11Events {
 public:
  using handler = std::function<void(const xcb_generic_event_t&)>;

  explicit x11Events(xcb_connection_t* c) : c_(c) {}
  x11Events(const x11Events&) = delete;
  x11Events& operator=(const x11Events&) = delete;

  xcb_connection_t* connection() const { return c_; }

  // Calls h with every event of this response type (the sent-event bit
  // cleared) that is read from now on, in registration order with the
  // type's other handlers. An extension's event type is its first_event plus
  // the event's number. A handler may send requests, never wait for a reply.
  // There is no unregistering: what a handler refers to must outlive every
  // later pump of this reader (the backend's units live as long as it does).
  void on(uint8_t type, handler h) { handlers_.push_back({type, std::move(h)}); }

  // Dispatches every event libxcb has queued, then reads the socket for more
  // without blocking, until none is left.
  void pump() { dispatchWhile(xcb_poll_for_event); }
  // The same without reading the socket: what libxcb read into its queue while
  // writing or looking for a reply, which no readiness of the descriptor
  // announces.
  void pumpQueued() { dispatchWhile(xcb_poll_for_queued_event); }
  // Whether events read while looking for a reply wait for a pump. Whoever
  // is about to sleep on the descriptor pumps until this is false.
  bool readAhead() const { return !readAhead_.empty(); }

  // The reply to request sequence once it has come in, taken without waiting;
  // nullopt while it has not. An error reply comes as a null reply. When the
  // reply is not in yet, libxcb reads what the socket has: the events read
  // with it are kept for the next pump (readAhead), not dispatched here,
  // where the caller is in the middle of its own bookkeeping.
  template <class T>
  std::optional<x11Reply<T>> taken(unsigned int sequence) {
    std::optional<void*> r = poll(sequence);
    if (!r) return std::nullopt;
    return x11Reply<T>(static_cast<T*>(*r));
  }

  // The reply to request sequence (flushed first), waited for at most bound,
  // events read meanwhile dispatched. Null for an error reply, a lost
  // connection, or none in time (libxcb then drops it when it comes).
  template <class T>
  x11Reply<T> await(unsigned int sequence, std::chrono::milliseconds bound) {
    return x11Reply<T>(static_cast<T*>(wait(sequence, bound)));
  }

  // Waits until the socket has something to read, or deadline; at once when
  // events read ahead wait. False at the deadline, or when the connection is
  // gone; then pump() to read it. For one who waits for several replies and
  // takes them as they come.
  bool readable(std::chrono::steady_clock::time_point deadline);

 private:
  void dispatchWhile(xcb_generic_event_t* (*next)(xcb_connection_t*));
  std::optional<void*> poll(unsigned int sequence);
  void* wait(unsigned int sequence, std::chrono::milliseconds bound);

  struct registration {
    uint8_t type;
    handler h;
  };
  void dispatch(const xcb_generic_event_t& e);

  xcb_connection_t* c_;
  std::vector<registration> handlers_;
  // Events libxcb read while a reply was looked for, in the order read:
  // older than anything still in its queue.
  std::vector<x11Reply<xcb_generic_event_t>> readAhead_;
};
