// The sealing construction with an explicit key, for the tests that pin it
// against published test vectors. The program itself seals with its built-in
// key through savecrypt::encrypt / decrypt only.
#pragma once

#include <cstdint>
#include <string>

namespace savecrypt {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 24;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 4 + 1 + kNonceSize + kTagSize; // 45

// Builds the container of plain under key and nonce, authenticating ad too
// (the program passes no associated data).
std::string seal_with(const uint8_t* key, const uint8_t* nonce, const std::string& ad,
                      const std::string& plain);

// Opens a container under key; same codes and output rules as decrypt().
int open_with(const uint8_t* key, const std::string& ad, const std::string& sealed,
              std::string* out);

} // namespace savecrypt
