#include "pointer_maps_x11.h"

#include <string_view>
#include <utility>

pointerMaps::pointerMaps(x11Events& events)
    : events_(events), c_(events.connection()), core_(xcb_get_pointer_mapping(c_).sequence) {
  xcb_prefetch_extension_data(c_, &xcb_input_id);
  events_.on(XCB_MAPPING_NOTIFY, [this](const xcb_generic_event_t& e) { coreChanged(e); });
}

// The XTEST pointer is device 4 on every server of the X.Org code base
// (created right after the core pointer and keyboard); the device list,
// asked for too, corrects that if ever it is not.
void pointerMaps::start(xcb_window_t root) {
  root_ = root;
  // The core map: its reply came with the XTEST query's.
  await();
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &xcb_input_id);
  if (xi == nullptr || !xi->present) return;
  mappingEvent_ = static_cast<uint8_t>(xi->first_event + XCB_INPUT_DEVICE_MAPPING_NOTIFY);
  events_.on(mappingEvent_, [this](const xcb_generic_event_t& e) { deviceChanged(e); });
  devices_ = xcb_input_list_input_devices(c_).sequence;
  askDevice(4);
}

void pointerMaps::coreChanged(const xcb_generic_event_t& e) {
  if (reinterpret_cast<const xcb_mapping_notify_event_t&>(e).request != XCB_MAPPING_POINTER) return;
  ask(core_, xcb_get_pointer_mapping(c_).sequence);
  xcb_flush(c_);
}

void pointerMaps::deviceChanged(const xcb_generic_event_t& e) {
  auto& d = reinterpret_cast<const xcb_input_device_mapping_notify_event_t&>(e);
  if (d.device_id != deviceId_ || d.request != XCB_MAPPING_POINTER) return;
  askDevice(deviceId_);
  xcb_flush(c_);
}

void pointerMaps::await() {
  auto deadline = std::chrono::steady_clock::now() + replyWait;
  xcb_flush(c_);
  for (;;) {
    events_.pump();
    takeAll();
    if (!pending() || xcb_connection_has_error(c_)) return;
    if (!events_.readable(deadline)) {
      waitedOut_ = !xcb_connection_has_error(c_);  // until something is asked again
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

void pointerMaps::takeAll() {
  // The device list first: it may ask for another device's map.
  if (auto r = take<xcb_input_list_input_devices_reply_t>(devices_)) useDevices(*r);
  if (auto r = take<xcb_get_pointer_mapping_reply_t>(core_)) {
    const uint8_t* m = xcb_get_pointer_mapping_map(r.get());
    coreMap_.assign(m, m + xcb_get_pointer_mapping_map_length(r.get()));
    rebuild();
  }
  if (auto r = take<xcb_input_get_device_button_mapping_reply_t>(device_)) {
    const uint8_t* m = xcb_input_get_device_button_mapping_map(r.get());
    deviceMap_.assign(m, m + xcb_input_get_device_button_mapping_map_length(r.get()));
    rebuild();
  }
}

// The reply to pending once it is in; null while it is not, and for an
// error, which leaves the map as it was.
template <class T>
x11Reply<T> pointerMaps::take(std::optional<unsigned>& pending) {
  if (!pending) return nullptr;
  std::optional<x11Reply<T>> r = events_.taken<T>(*pending);
  if (!r) return nullptr;
  pending.reset();
  return std::move(*r);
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
