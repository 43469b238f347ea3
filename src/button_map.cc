/*
 * Composes the device and core maps and stores their inverse at construction, so a lookup is one
 * array read.
 */
#include "button_map.h"

#include <algorithm>

buttonMap::buttonMap() {
  for (unsigned b = 0; b < toPhysical_.size(); ++b) toPhysical_[b] = static_cast<uint8_t>(b);
}

buttonMap::buttonMap(std::span<const uint8_t> device, std::span<const uint8_t> core) {
  // The cap keeps p within uint8_t.
  size_t buttons = std::min<size_t>(device.empty() ? core.size() : device.size(), 255);
  for (size_t p = buttons; p >= 1; --p) {  // downwards: the lowest one is written last
    uint8_t d = device.empty() ? static_cast<uint8_t>(p) : device[p - 1];
    // With device 2 3 1 and core 2 1 3, p = 3 gives d = 1, then logical 2.
    uint8_t logical = (d == 0 || d > core.size()) ? d : core[d - 1];
    if (logical != 0) toPhysical_[logical] = static_cast<uint8_t>(p);
  }
}
