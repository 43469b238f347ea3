// Which X button to send through XTEST so that applications see a given
// button. The server passes a button sent through XTEST through two maps:
// first the XTEST pointer device's own button map, then the core pointer map
// (what `xmodmap -e "pointer = 3 2 1"` or a desktop's left-handed setting
// changes). A client that meant logical button L has to send a button P with
// core[device[P]] == L. Pure computation: reading the maps is the backend's.
#pragma once

#include <array>
#include <cstdint>
#include <span>

class buttonMap {
 public:
  // The identity: every logical button is sent as itself.
  buttonMap();
  // From the two maps as the server reports them: entry i is what button
  // i + 1 becomes, 0 for a disabled button. The device map's length is the
  // number of buttons XTEST can send; an empty one (not known) counts as the
  // identity over the core map's length. A button beyond the core map's
  // length is passed on unchanged, as the server does.
  buttonMap(std::span<const uint8_t> device, std::span<const uint8_t> core);

  // The X button to send for logical button 1-255, the lowest when several
  // reach it; 0 when none does (the local maps make it unreachable).
  uint8_t physical(uint8_t logical) const { return toPhysical_[logical]; }

 private:
  std::array<uint8_t, 256> toPhysical_{};
};
