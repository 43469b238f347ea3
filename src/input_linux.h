// The X11 injection backend: XTEST FakeInput over a libxcb connection
// (connection_x11.h) to the display that DISPLAY names (display_x11.h), with
// a guardian (guardian_linux.h) that releases what it holds if the process
// dies. Also the wheel's notches it sends; the buttons and keys it sends by
// are the protocol's (protocol.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <cstddef>
#include <string_view>

#include "backend.h"
#include "protocol.h"
#include "result.h"

// Adds delta to the accumulated wheel distance acc, calls click(button) once
// per wheelNotch units (negative button first, then positive), and returns
// what is left, strictly between -wheelNotch and wheelNotch.
template <class Click>
double scroll(uint8_t negative, uint8_t positive, double acc, double delta, Click&& click) {
  acc += delta;
  while (acc <= -wheelNotch) {
    click(negative);
    acc += wheelNotch;
  }
  while (acc >= wheelNotch) {
    click(positive);
    acc -= wheelNotch;
  }
  return acc;
}

// Refuses a Wayland session, connects to $DISPLAY with the display's cookie,
// refuses an Xwayland server as a Wayland session, checks XTEST, reads the
// pointer maps, and prepares the guardian (guardian_linux.h) that the
// backend's protect() starts.
result<std::unique_ptr<backend>> openBackend();
