// Sealed container: pinned to the published XChaCha20-Poly1305 AEAD test
// vector, then its layout, tamper detection and result codes.
#include <gtest/gtest.h>

#include <string>

#include "foundation/save_crypt.h"
#include "foundation/save_crypt_internal.h"

namespace {

// Turns two hex digits into one byte, so "bd" becomes 0xBD. An odd digit at the end is dropped.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

// draft-irtf-cfrg-xchacha, appendix A.3.1 (AEAD_XChaCha20_Poly1305).
TEST(SaveCrypt, MatchesPublishedXChaChaPolyVector) {
    const std::string key =
        unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::string nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const std::string ad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const std::string ct = unhex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
                                 "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
                                 "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                                 "21f9664c97637da9768812f615c68b13b52e");
    const std::string tag = unhex("c0875924c1c7987947deafd8780acf49");
    // Points into key, which must stay alive and unchanged while k is in use.
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());

    // The nonce is passed in here so that the result can be compared byte for byte; encrypt()
    // gives each sealing a different one.
    std::string sealed =
        savecrypt::seal_with(k, reinterpret_cast<const uint8_t*>(nonce.data()), ad, plain);
    // The container is 5 bytes of header, 24 of nonce, 16 of tag and then the ciphertext, which is
    // as long as the plaintext.
    EXPECT_EQ(sealed, std::string("KRVL\x01", 5) + nonce + tag + ct);

    std::string out;
    EXPECT_EQ(savecrypt::open_with(k, ad, sealed, &out), 0);
    EXPECT_EQ(out, plain);
    // out still holds the plaintext from the successful call, so finding it empty afterwards
    // proves that a failure clears it.
    EXPECT_EQ(savecrypt::open_with(k, "", sealed, &out), 2) << "associated data is authenticated";
    EXPECT_TRUE(out.empty());
}

TEST(SaveCrypt, RoundTripAndLayout) {
    for (const std::string& plain : {std::string(), std::string("a"), std::string(70000, '\0'),
                                     std::string("language=auto\ntheme=dark\n")}) {
        std::string a = savecrypt::encrypt(plain);
        std::string b = savecrypt::encrypt(plain);
        // 45 is 5 + 24 + 16, the header, nonce and tag; an empty plaintext therefore gives exactly
        // 45 bytes.
        ASSERT_EQ(a.size(), plain.size() + 45);
        EXPECT_EQ(a.substr(0, 5), std::string("KRVL\x01", 5));
        EXPECT_NE(a, b) << "every sealing has its own nonce";
        // The old content shows that decrypt() replaces the string and does not append to it.
        std::string out = "stale";
        EXPECT_EQ(savecrypt::decrypt(a, &out), 0);
        EXPECT_EQ(out, plain);
        EXPECT_EQ(savecrypt::decrypt(b, nullptr), 0) << "null output is a pure check";
        // A single byte can turn up in the ciphertext by chance and an empty string is found
        // anywhere, so only texts long enough for an 8-byte match are searched for.
        if (plain.size() > 8) {
            EXPECT_EQ(a.find(plain.substr(0, 8)), std::string::npos)
                << "no plaintext in the container";
        }
    }
}

TEST(SaveCrypt, EveryChangeIsDetected) {
    // 9 bytes of text make a container of 54, so the loop below tries 49 bytes times 8 bits, 392
    // changes. The 5 header bytes are left to the table.
    const std::string sealed = savecrypt::encrypt("win_x=12\n");
    // Flip each bit of nonce, tag and ciphertext in turn.
    for (size_t i = 5; i < sealed.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = sealed;
            bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
            std::string out = "stale";
            ASSERT_EQ(savecrypt::decrypt(bad, &out), 2) << "byte " << i << " bit " << bit;
            ASSERT_TRUE(out.empty());
        }
    }
    // Empty input has its own code, 1; any other bad input here gives 2. 44 bytes is one short of
    // the smallest container, and the version bytes 0 and 2 are refused even though the "KRVL" in
    // front is right.
    struct Case {
        std::string input;
        int code;
    } cases[] = {
        {"", 1},
        {sealed.substr(0, 44), 2},
        {"KRVM" + sealed.substr(4), 2},
        {sealed.substr(0, 4) + std::string(1, '\0') + sealed.substr(5), 2},
        {sealed.substr(0, 4) + std::string(1, '\x02') + sealed.substr(5), 2},
        {sealed + "x", 2},
        {sealed.substr(0, sealed.size() - 1), 2},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(savecrypt::decrypt(c.input, &out), c.code) << c.input.size();
        EXPECT_TRUE(out.empty());
    }
}

TEST(SaveCrypt, LooksSealed) {
    // 4 + 41 bytes make the minimum of 45. looks_sealed() goes by the first four bytes and the
    // length alone, so a true result does not mean that decrypt() will succeed.
    std::string head = "KRVL" + std::string(41, '\x07'); // any version byte
    EXPECT_TRUE(savecrypt::looks_sealed(head));
    EXPECT_FALSE(savecrypt::looks_sealed(head.substr(0, 44)));
    EXPECT_FALSE(savecrypt::looks_sealed("XRVL" + head.substr(4)));
    EXPECT_FALSE(savecrypt::looks_sealed(""));
}
