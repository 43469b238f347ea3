#include "release_confirmations.h"

void releaseConfirmations::expect(unsigned int sequence, slot& s) {
  auto [latest, fresh] = latest_.try_emplace(&s, sequence);
  if (!fresh) {
    // Already waiting for this very reply: one entry confirms it.
    if (latest->second == sequence) return;
    latest->second = sequence;
  }
  pending_.push_back({sequence, &s});
}
