// The server's pointer button maps that apply to buttons sent through XTEST
// (the XTEST pointer's own, then the core one), read but never changed, and
// read again whenever the server says one changed: MappingNotify, which
// every client gets, for the core map; XInput's device mapping event, asked
// for on the root window, for the device's; the connection's reader
// (events_x11.h) hands them over. Replies are taken as they come in; a
// button waits for one only right after a change, and for a bounded time: a
// server that does not answer (stopped, say) must not hold up the session,
// which then goes on with the map as it was until the answer comes. What to
// send for a button is button_map.h's.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "button_map.h"
#include "events_x11.h"

class pointerMaps {
 public:
  // Asks for the core map and for XInput's presence, without waiting: sent
  // before the XTEST query, the answers come with its reply.
  explicit pointerMaps(x11Events& events);
  pointerMaps(const pointerMaps&) = delete;
  pointerMaps& operator=(const pointerMaps&) = delete;

  // Once the XTEST query has been answered: takes the core map, and asks for
  // the XTEST pointer's map and its changes without waiting (sent with the
  // backend's next flush).
  void start(xcb_window_t root);

  // The X button to send for logical button b; 0 when the maps leave none.
  uint8_t physical(uint8_t logical) {
    if (pending()) {
      takeAll();
      if (pending() && !waitedOut_) await();
    }
    return map_.physical(logical);
  }

  // How long a button waits for a map asked for again.
  static constexpr std::chrono::milliseconds replyWait{500};

 private:
  // A change of either map asks for it again, at once (nothing else might
  // send the request before a button waits for its reply).
  void coreChanged(const xcb_generic_event_t& e);
  void deviceChanged(const xcb_generic_event_t& e);

  bool pending() const { return core_ || devices_ || device_; }
  void await();
  void ask(std::optional<unsigned>& pending, unsigned sequence);
  void askDevice(uint8_t id);
  // Takes the replies that are in.
  void takeAll();
  template <class T>
  x11Reply<T> take(std::optional<unsigned>& pending);
  void useDevices(const xcb_input_list_input_devices_reply_t& r);
  void rebuild() { map_ = buttonMap(deviceMap_, coreMap_); }

  x11Events& events_;
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  uint8_t mappingEvent_ = 0;  // XInput's device mapping event, 0 without XInput
  uint8_t deviceId_ = 0;      // the XTEST pointer
  uint8_t selected_ = 0;      // the device whose map changes we are told of
  // Requests whose replies are still due.
  std::optional<unsigned> core_, devices_, device_;
  bool waitedOut_ = false;  // a button waited replyWait for them in vain
  std::vector<uint8_t> coreMap_, deviceMap_;
  buttonMap map_;
};
