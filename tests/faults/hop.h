// Network stand-ins between xinject and its X server, run by the test
// process itself:
//
// - hop: a TCP forwarding hop, as ssh X forwarding is. It listens on
//   127.0.0.1 at port 6000 + number() and forwards each connection to the
//   X server's local socket, so DISPLAY=hop.display() reaches the server
//   through it. The test can cut every forwarded connection (the server
//   lives on and drops the client, xinject sees its connection end), and
//   stop or resume accepting new ones.
// - silentListener: a TCP port on 127.0.0.1 that completes the handshake
//   (the kernel does that for the listen queue) and never answers: an X
//   server that accepts and then says nothing.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace faults {

class hop {
 public:
  // serverNumber: the display number of a local X server (":N").
  explicit hop(int serverNumber);
  ~hop();
  hop(const hop&) = delete;
  hop& operator=(const hop&) = delete;

  int number() const { return number_; }
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }

  // Closes every connection forwarded so far, both of its ends. Returns once
  // they are closed.
  void cut();
  // Stops listening: new connections are refused at once. resume() listens
  // again on the same port.
  void refuse();
  void resume();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void loop();
  void command(char c);
  int serverNumber_;
  int number_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class silentListener {
 public:
  silentListener();
  ~silentListener();
  silentListener(const silentListener&) = delete;
  silentListener& operator=(const silentListener&) = delete;
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  int fd_ = -1;
  int number_ = -1;
};

}  // namespace faults
