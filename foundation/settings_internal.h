// The settings text and the saver's bookkeeping, shared with the tests (and
// the text fuzzer); the program uses settings.h only.
#pragma once

#include <string>

#include "foundation/settings.h"

namespace settings {

// Most entries of the pad and octave maps, and of ratings, read back.
constexpr size_t kMaxPadsets = 5000;
constexpr size_t kMaxOctaves = 5000;
constexpr size_t kMaxStarsets = 2000000;

// The plaintext of a record: "key=value\n" lines. Text fields and map keys
// that the reader would refuse are written empty or left out, so no field can
// add a line of its own.
std::string serialize(const Settings& s);

// Fills the record from a text, key by key; every key falls back on its own.
// Callers pass a fresh default record.
void deserialize(const std::string& text, Settings& s);

// Waits until the background saver has no copy pending or in progress
// (returns at once when it was never started).
void wait_saver_idle();

// Tests only: called on the saver thread after it took a copy and before it
// waits for the save mutex (null: none).
void set_saver_hook_for_test(void (*hook)());

} // namespace settings
