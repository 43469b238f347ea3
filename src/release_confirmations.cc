#include "release_confirmations.h"

void releaseConfirmations::expect(unsigned int sequence, slot& s) {
  auto l = find(&s);
  if (l == latest_.end()) {
    latest_.push_back({&s, sequence});
  } else {
    // Already waiting for this very reply: one entry confirms it.
    if (l->sequence == sequence) return;
    l->sequence = sequence;
  }
  pending_.push_back({sequence, &s});
}
