// The command-line tools of the entry point. Each runs on the calling thread,
// before any window, audio device or log file exists, prints to standard
// output and returns the process exit status.
#pragma once

#include <string>
#include <vector>

// Tempo, first beat and confidence of each file; 1 when a file failed to load.
int cmd_bpm(const std::vector<std::string>& files);

// How well each file's beat grid sits on its kick drum; always 0.
int cmd_kickcheck(const std::vector<std::string>& files);

// Deck A follows deck B under sync for secs seconds of offline mixing and the
// beat offset is measured; 2 when the two tracks are not both loaded with a
// tempo, or when the run held no audio of both decks to measure.
int cmd_synctest(const std::string& a, const std::string& b, int secs);

// The scripted self test: 0 when every check passed, else 1.
int selftest();

// The usage text of the entry point.
void usage();
