// Pieces of the self test that its tests reach directly.
#pragma once

#include <string>

// The scratch folder: TMPDIR (or "/tmp" when unset or empty) +
// "/krvl-selftest-" + the process id.
std::string selftest_folder();

// Creates the folder fresh with mode 0700 (and a missing parent chain); false
// when anything already stands at that path.
bool make_selftest_folder(const std::string& folder);

// A deck's position as of the last rendered block. engine::position adds
// speed x the wall-clock time since that block (up to a cap), so a read that
// the scheduler delays would drift; this waits out the cap and takes the
// extrapolated part off again. Sleeps about 60 ms.
double block_position(int deck);
