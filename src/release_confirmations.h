// Which of the session's releases the X server is known to have processed.
// Each release goes out with a request behind it, in the same write, whose
// reply says that the server has processed everything before it; the
// release's mark in the shared page (guardian_linux.h) may be cleared then.
// Replies come in the order of their requests. Only a mark's latest release
// clears it: a reply that comes in after the key was pressed and released
// again says nothing of that later press, which may still wait in the server
// with its release behind it. Pure bookkeeping: sending the requests and
// reading the replies is the backend's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class releaseConfirmations {
 public:
  using slot = std::atomic<uint8_t>;

  // The release marked in s has been sent, and the reply to request
  // `sequence` is to confirm it. Called in the order the requests are sent.
  void expect(unsigned int sequence, slot& s);

  // The sequence of the oldest reply still due, or none.
  std::optional<unsigned int> due() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().sequence;
  }

  // The reply that due() named has come in: calls confirmed(slot&) once for
  // each mark whose latest release it confirms.
  template <class Confirmed>
  void arrived(Confirmed&& confirmed) {
    if (pending_.empty()) return;
    unsigned int sequence = pending_.front().sequence;
    while (!pending_.empty() && pending_.front().sequence == sequence) {
      slot* s = pending_.front().s;
      pending_.pop_front();
      auto l = find(s);
      if (l == latest_.end() || l->sequence != sequence) continue;  // released again since
      *l = latest_.back();
      latest_.pop_back();
      confirmed(*s);
    }
  }

  // Releases whose reply is still due.
  size_t size() const { return pending_.size(); }

 private:
  struct pending {
    unsigned int sequence;
    slot* s;
  };
  std::deque<pending> pending_;
  // For each mark with a release still unconfirmed: the sequence of the
  // reply that confirms its latest. A handful at a time (a reply is due
  // within a round trip), so a plain list, searched from the start.
  struct latest {
    const slot* s;
    unsigned int sequence;
  };
  std::vector<latest> latest_;
  std::vector<latest>::iterator find(const slot* s) {
    return std::find_if(latest_.begin(), latest_.end(), [s](const latest& l) { return l.s == s; });
  }
};
