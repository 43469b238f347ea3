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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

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
      auto latest = latest_.find(s);
      if (latest == latest_.end() || latest->second != sequence) continue;  // released again since
      latest_.erase(latest);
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
  // reply that confirms its latest.
  std::unordered_map<const slot*, unsigned int> latest_;
};
