// Sealed container: authenticated encryption of a whole file's content with a
// key built into the program, so a sealed file is not readable as text and any
// change to it is detected when it is opened.
//
// Layout: "KRVL" | version 1 | nonce (24) | tag (16) | ciphertext (n).
// Thread safety: no shared state; any thread, several at once.
#pragma once

#include <string>

namespace savecrypt {

// Seals the bytes; the result is 45 bytes longer than the input.
std::string encrypt(const std::string& plain);

// Opens a container. 0: opened, plaintext in *out (when out is not null);
// 1: empty input; 2: too short, wrong magic or version, or not authentic.
// *out is emptied first, whatever the outcome.
int decrypt(const std::string& sealed, std::string* out);

// At least 45 bytes and the magic; says nothing about authenticity.
bool looks_sealed(const std::string& data);

} // namespace savecrypt
