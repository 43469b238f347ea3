// Which of the session's releases the X server is known to have processed.
// Releases go out as they come; once a batch of them is out (the lines read
// together are applied, or the input has gone quiet) one request follows, in
// order behind them, whose reply says that the server has processed
// everything before it: the marks of those releases in the shared page
// (guardian_linux.h) may be cleared then. Replies come in the order of their
// requests. Only a mark's latest release clears it: a reply that comes in
// after the key was pressed and released again says nothing of that later
// press, which may still wait in the server with its release behind it.
// Pure bookkeeping: sending the requests and reading the replies is the
// backend's.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "guardian_linux.h"

class releaseConfirmations {
 public:
  // The release of item has been sent; the next request asked() names is to
  // confirm it.
  void released(heldItem item);

  // Whether a release waits for a request to be sent behind it.
  bool unasked() const { return unasked_; }

  // The request `sequence` has been sent behind every release so far. Called
  // in the order the requests are sent.
  void asked(unsigned int sequence);

  // The sequence of the oldest reply still due, or none.
  std::optional<unsigned int> due() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front();
  }

  // The reply that due() named has come in: calls confirmed(item) once for
  // each item whose latest release it confirms.
  template <class Confirmed>
  void arrived(Confirmed&& confirmed) {
    if (pending_.empty()) return;
    unsigned int sequence = pending_.front();
    pending_.pop_front();
    for (size_t i = 0; i < latest_.size();) {
      if (latest_[i].asked && latest_[i].sequence == sequence) {
        heldItem item = latest_[i].item;
        latest_[i] = latest_.back();
        latest_.pop_back();
        confirmed(item);
      } else {
        ++i;
      }
    }
  }

  // Items with a release not yet confirmed.
  size_t size() const { return latest_.size(); }

 private:
  // The requests whose replies are still due, oldest first.
  std::deque<unsigned int> pending_;
  // For each item with a release still unconfirmed: the request that
  // confirms its latest, once one has been sent behind it. A handful at a
  // time (a reply is due within a round trip), so a plain list.
  struct latest {
    heldItem item;
    unsigned int sequence;
    bool asked;
  };
  std::vector<latest> latest_;
  bool unasked_ = false;
};
