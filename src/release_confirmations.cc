/*
 * Keeps one entry per item: a new release detaches it from its earlier request, and asked() ties
 * it to the next.
 */
#include "release_confirmations.h"

#include <algorithm>

void releaseConfirmations::released(heldItem item) {
  auto l = std::find_if(latest_.begin(), latest_.end(), [&](const latest& e) { return e.item == item; });
  if (l == latest_.end())
    latest_.push_back({item, 0, false});
  else
    l->asked = false;
  unasked_ = true;
}

void releaseConfirmations::asked(unsigned int sequence) {
  // Without a new release, no reply becomes due.
  if (!unasked_) return;
  for (latest& l : latest_)
    if (!l.asked) l = {l.item, sequence, true};
  pending_.push_back(sequence);
  unasked_ = false;
}
