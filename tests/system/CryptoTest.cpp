// The system's cryptography against the published vectors (FIPS 180-2's messages, RFC 4231's
// HMAC cases, RFC 6455's sample handshake key), the same on every lane.
#include "platform/ZelCrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace zel;

// Compares each digest and MAC with its published answer, and checks the random source and the
// byte comparison by their properties. The digest, MAC and random calls fill a buffer of the
// caller's and report success in their return value, so the tests assert that first and look at
// the bytes after. Hex turns the raw bytes into the lower-case text the tables hold, so a mismatch
// prints in the form the standards use. The tests share no changing state and can run in any
// order.
template <std::size_t N>
std::string Hex(const std::array<unsigned char, N>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // The high half goes first: 0xa9 gives kDigits[10], then kDigits[9], so "a9". b must stay
        // unsigned, since a negative value would index before the table.
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// These are 56 bytes: with the padding's 0x80 byte and 8-byte length they make 65, one more than a
// 64-byte block holds, so the padding spills into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Digests, KnownVectors) {
    struct Case {
        const char* name;
        std::string data;
        const char* sha1;
        const char* sha256;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The million bytes are exactly 15625 blocks of 64, so there the padding fills a block of its
    // own.
    for (const Case& c : cases) {
        std::array<unsigned char, 20> sha1{};
        std::array<unsigned char, 32> sha256{};
        ASSERT_TRUE(crypto::Sha1(c.data, sha1)) << c.name;
        ASSERT_TRUE(crypto::Sha256(c.data, sha256)) << c.name;
        EXPECT_EQ(Hex(sha1), c.sha1) << c.name;
        EXPECT_EQ(Hex(sha256), c.sha256) << c.name;
    }
}

// The WebSocket handshake's accept key is the SHA-1 of the client's key and a fixed GUID.
TEST(Digests, WebSocketSampleAcceptKey) {
    std::array<unsigned char, 20> digest{};
    // The key goes in as its base64 text, not decoded, with the GUID directly behind it.
    ASSERT_TRUE(
        crypto::Sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11", digest));
    // s3pPLMBiTxaQ9kYGzzhZRbK+xOo= in base64.
    EXPECT_EQ(Hex(digest), "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
}

TEST(Hmac, Rfc4231Cases) {
    struct Case {
        const char* name;
        // Against SHA-256's 64-byte block, the keys of 20 and 4 bytes are padded with zeros, while
        // the one of 131 is first hashed down to 32.
        std::string key, data;
        const char* mac;
    } cases[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2: a key shorter than the output", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3: bytes that are not text", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 6: a key longer than a block is hashed first", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        std::array<unsigned char, 32> mac{};
        ASSERT_TRUE(crypto::HmacSha256(c.key, c.data, mac)) << c.name;
        EXPECT_EQ(Hex(mac), c.mac) << c.name;
    }
}

TEST(Random, FillsEveryByteAndDiffersEachTime) {
    // 4 KiB of zeros after the call would be a generator that did nothing.
    std::string a(4096, '\0'), b(4096, '\0');
    ASSERT_TRUE(crypto::Random(a.data(), a.size()));
    ASSERT_TRUE(crypto::Random(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every byte value turns up in 8 KiB of a uniform generator but for a chance below 1e-6.
    bool seen[256] = {};
    // c is unsigned so that bytes from 0x80 up index 128 to 255. Each value is expected 8192 / 256
    // = 32 times.
    for (unsigned char c : a + b) seen[c] = true;
    EXPECT_TRUE(std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; }));
    // Zero bytes asked for is a success, even with no buffer.
    EXPECT_TRUE(crypto::Random(nullptr, 0));
}

TEST(Equal, ComparesContentsAndLengths) {
    struct Case {
        // The strings with a zero byte are built with their length; from a plain literal both
        // would end at "a" and compare equal.
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string(32, '\xff'), std::string(32, '\xff'), true},
    };
    for (const Case& c : cases) EXPECT_EQ(crypto::Equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
