#include "pointer_maps_x11.h"

#include <poll.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: a reply taken only if it is in

#include <cerrno>
#include <string_view>
#include <utility>

pointerMaps::pointerMaps(xcb_connection_t* c) : c_(c), core_(xcb_get_pointer_mapping(c).sequence) {
  xcb_prefetch_extension_data(c, &xcb_input_id);
}

// The XTEST pointer is device 4 on every server of the X.Org code base
// (created right after the core pointer and keyboard); the device list,
// asked for too, corrects that if ever it is not.
void pointerMaps::start(xcb_window_t root) {
  root_ = root;
  takeAll(true);  // the core map: its reply came with the XTEST query's
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &xcb_input_id);
  if (xi == nullptr || !xi->present) return;
  mappingEvent_ = static_cast<uint8_t>(xi->first_event + XCB_INPUT_DEVICE_MAPPING_NOTIFY);
  devices_ = xcb_input_list_input_devices(c_).sequence;
  askDevice(4);
}

void pointerMaps::notice(const xcb_generic_event_t* e) {
  uint8_t type = e->response_type & 0x7f;
  if (type == XCB_MAPPING_NOTIFY) {
    if (reinterpret_cast<const xcb_mapping_notify_event_t*>(e)->request != XCB_MAPPING_POINTER)
      return;
    ask(core_, xcb_get_pointer_mapping(c_).sequence);
  } else if (mappingEvent_ != 0 && type == mappingEvent_) {
    auto* d = reinterpret_cast<const xcb_input_device_mapping_notify_event_t*>(e);
    if (d->device_id != deviceId_ || d->request != XCB_MAPPING_POINTER) return;
    askDevice(deviceId_);
  } else {
    return;
  }
  xcb_flush(c_);
}

void pointerMaps::drain() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    notice(e);
    if (others_) others_(e);
    std::free(e);
  }
  takeAll(false);
}

void pointerMaps::await() {
  auto deadline = std::chrono::steady_clock::now() + replyWait;
  for (;;) {
    drain();
    if (!pending() || xcb_connection_has_error(c_)) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (left.count() <= 0 || (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
      waitedOut_ = true;  // until something is asked again
      return;
    }
  }
}

void pointerMaps::ask(std::optional<unsigned>& pending, unsigned sequence) {
  // An answer still due may tell of the map before the change.
  if (pending) xcb_discard_reply(c_, *pending);
  pending = sequence;
  waitedOut_ = false;
}

// The device's map, and its changes from now on.
void pointerMaps::askDevice(uint8_t id) {
  if (id != selected_) {
    uint32_t mappingClass = static_cast<uint32_t>(id) << 8 | mappingEvent_;
    xcb_input_select_extension_event(c_, root_, 1, &mappingClass);
    selected_ = id;
  }
  deviceId_ = id;
  ask(device_, xcb_input_get_device_button_mapping(c_, id).sequence);
}

void pointerMaps::takeAll(bool wait) {
  // The device list first: it may ask for another device's map.
  if (auto r = take<xcb_input_list_input_devices_reply_t>(devices_, wait)) useDevices(*r);
  if (auto r = take<xcb_get_pointer_mapping_reply_t>(core_, wait)) {
    const uint8_t* m = xcb_get_pointer_mapping_map(r.get());
    coreMap_.assign(m, m + xcb_get_pointer_mapping_map_length(r.get()));
    rebuild();
  }
  if (auto r = take<xcb_input_get_device_button_mapping_reply_t>(device_, wait)) {
    const uint8_t* m = xcb_input_get_device_button_mapping_map(r.get());
    deviceMap_.assign(m, m + xcb_input_get_device_button_mapping_map_length(r.get()));
    rebuild();
  }
}

// The reply to pending once it is in (waiting for it, or not); null while it
// is not, and for an error, which leaves the map as it was.
template <class T>
pointerMaps::reply<T> pointerMaps::take(std::optional<unsigned>& pending, bool wait) {
  reply<T> none(nullptr, std::free);
  if (!pending) return none;
  void* r = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (wait) {
    r = xcb_wait_for_reply(c_, *pending, &error);
  } else if (!xcb_poll_for_reply(c_, *pending, &r, &error)) {
    return none;
  }
  std::free(error);
  pending.reset();
  return reply<T>(static_cast<T*>(r), std::free);
}

void pointerMaps::useDevices(const xcb_input_list_input_devices_reply_t& r) {
  uint8_t id = 0;
  xcb_str_iterator_t name = xcb_input_list_input_devices_names_iterator(&r);
  const xcb_input_device_info_t* info = xcb_input_list_input_devices_devices(&r);
  for (int i = 0; i < r.devices_len; ++i, xcb_str_next(&name)) {
    std::string_view n(xcb_str_name(name.data), static_cast<size_t>(xcb_str_name_length(name.data)));
    if (n == "Virtual core XTEST pointer") id = info[i].device_id;
  }
  if (id == deviceId_) return;
  // Not the device asked about: its map is not the one that applies.
  if (device_) xcb_discard_reply(c_, *std::exchange(device_, std::nullopt));
  deviceMap_.clear();
  rebuild();
  deviceId_ = id;
  if (id == 0) return;
  askDevice(id);
  xcb_flush(c_);
}
