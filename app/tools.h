// The command-line tools of the entry point. Each runs on the calling thread,
// before any window, audio device or log file exists, prints to standard
// output and returns the process exit status.
#pragma once

#include <string>
#include <vector>

// Tempo, first beat and confidence of each file; 1 when a file failed to load.
int cmd_bpm(const std::vector<std::string>& files);

// The usage text of the entry point.
void usage();
