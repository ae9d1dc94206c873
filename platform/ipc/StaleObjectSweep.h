// Removal of named objects left behind by processes that died holding them.
#pragma once

namespace platform::ipc {

// Looks through the shared memory objects of this account (in /dev/shm) whose
// names are ours, and removes those that no live process holds: their lock file shows no
// holder (checked under the object's guard, as a creator would), or their home's lock
// and guard files are gone altogether. Objects in use, objects of other accounts and
// anything that does not carry our trailer are left alone. Returns how many it removed.
// Creating an object already removes a leftover under its own name; this catches those
// whose names never come back (homes of finished tests, renamed installations).
int SweepStaleObjects();

}  // namespace platform::ipc
