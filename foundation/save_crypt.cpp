// DESIGN: the sealed container. XChaCha20-Poly1305 (IETF variant, detached
// tag) from libsodium under a key derived in every call from the program's
// key material (set at build time, never logged). No shared state besides
// libsodium's one-time initialisation; any thread.
#include "foundation/save_crypt.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/save_crypt_internal.h"

#ifndef KRVL_SEAL_KEY_MATERIAL
#error "KRVL_SEAL_KEY_MATERIAL must come from the build (foundation/CMakeLists.txt)"
#endif

namespace savecrypt {
namespace {

// Both values are written at the front of each container and compared again on opening, so
// changing either makes files already sealed come back as code 2.
constexpr char kMagic[4] = {'K', 'R', 'V', 'L'};
constexpr uint8_t kVersion = 1;

constexpr int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Reads N bytes from 2 * N hex digits starting at character `at`; the pair "4b" gives 4 * 16 + 11
// = 75.
template <size_t N> constexpr std::array<uint8_t, N> from_hex(const char* hex, size_t at) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] =
            static_cast<uint8_t>(hex_digit(hex[at + 2 * i]) * 16 + hex_digit(hex[at + 2 * i + 1]));
    return out;
}

// The size counts the terminating zero: 96 digits + 1 = 97. Digits 0 to 63 give the 32 bytes of
// kSeeds, digits 64 to 95 the 16 bytes of kTag.
static_assert(sizeof(KRVL_SEAL_KEY_MATERIAL) == 97, "key material must be 96 hex digits");
constexpr std::array<uint8_t, 32> kSeeds = from_hex<32>(KRVL_SEAL_KEY_MATERIAL, 0);
constexpr std::array<uint8_t, 16> kTag = from_hex<16>(KRVL_SEAL_KEY_MATERIAL, 64);

// The static runs sodium_init once, even with several threads arriving together. A failure is
// remembered, so later calls throw as well.
void init_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok)
        throw std::runtime_error("libsodium could not be initialised");
}

// Hashes the 48 joined bytes down to the key. The result depends on nothing else, so a later run
// of the same build can open the file; changing the order or the hash would lock out existing
// files.
void derive_key(uint8_t key[kKeySize]) {
    uint8_t buf[48];
    std::memcpy(buf, kSeeds.data(), 32);
    std::memcpy(buf + 32, kTag.data(), 16);
    crypto_generichash(key, kKeySize, buf, sizeof buf, nullptr, 0);
    sodium_memzero(buf, sizeof buf);
}

void make_nonce(uint8_t nonce[kNonceSize]) {
    std::random_device rd("default");
    // Six 32-bit draws fill the 24 bytes, low byte first.
    for (int i = 0; i < 6; ++i) {
        uint32_t v = rd();
        for (int b = 0; b < 4; ++b)
            nonce[i * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    // Also mix in the clock, should the random device ever repeat itself.
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    // XOR keeps the random bits already in bytes 0 to 7, where an assignment would discard them.
    for (int b = 0; b < 8; ++b)
        nonce[b] ^= static_cast<uint8_t>(static_cast<uint64_t>(ns) >> (8 * b));
}

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

} // namespace

std::string seal_with(const uint8_t* key, const uint8_t* nonce, const std::string& ad,
                      const std::string& plain) {
    init_sodium();
    std::string out;
    out.resize(kHeaderSize + plain.size());
    uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(p, kMagic, 4);
    p[4] = kVersion;
    std::memcpy(p + 5, nonce, kNonceSize);
    // The tag goes to offset 29 and the ciphertext to offset 45, so 100 plain bytes make a
    // 145-byte container. The nonce is stored unencrypted because opening needs it.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        p + kHeaderSize, p + 5 + kNonceSize, nullptr, bytes(plain), plain.size(),
        ad.empty() ? nullptr : bytes(ad), ad.size(), nullptr, nonce, key);
    return out;
}

int open_with(const uint8_t* key, const std::string& ad, const std::string& sealed,
              std::string* out) {
    // Since this runs before `sealed` is looked at, the two must not be the same string: the input
    // would be emptied and reported as code 1.
    if (out)
        out->clear();
    if (sealed.empty())
        return 1;
    // Keeps the subtraction for n below from wrapping around; exactly 45 bytes is a valid
    // container of an empty text.
    if (sealed.size() < kHeaderSize)
        return 2;
    if (std::memcmp(sealed.data(), kMagic, 4) != 0 || bytes(sealed)[4] != kVersion)
        return 2;
    init_sodium();
    const uint8_t* p = bytes(sealed);
    size_t n = sealed.size() - kHeaderSize;
    std::vector<uint8_t> plain(n);
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        plain.data(), nullptr, p + kHeaderSize, n, p + 5 + kNonceSize,
        ad.empty() ? nullptr : bytes(ad), ad.size(), p + 5, key);
    int result = 2;
    // The plaintext reaches the caller only after the tag has matched.
    if (rc == 0) {
        if (out)
            out->assign(reinterpret_cast<const char*>(plain.data()), n);
        result = 0;
    }
    if (n)
        sodium_memzero(plain.data(), n);
    return result;
}

std::string encrypt(const std::string& plain) {
    init_sodium();
    uint8_t key[kKeySize];
    uint8_t nonce[kNonceSize];
    derive_key(key);
    try {
        make_nonce(nonce);
    } catch (...) {
        // The random device may throw, and the key must not stay on the stack then.
        sodium_memzero(key, sizeof key);
        throw;
    }
    std::string out = seal_with(key, nonce, std::string(), plain);
    sodium_memzero(key, sizeof key);
    return out;
}

int decrypt(const std::string& sealed, std::string* out) {
    init_sodium();
    uint8_t key[kKeySize];
    derive_key(key);
    int rc = open_with(key, std::string(), sealed, out);
    sodium_memzero(key, sizeof key);
    return rc;
}

// The version is not checked, so data with another version byte passes here while decrypt returns
// 2.
bool looks_sealed(const std::string& data) {
    return data.size() >= kHeaderSize && std::memcmp(data.data(), kMagic, 4) == 0;
}

} // namespace savecrypt
