#include <gtest/gtest.h>

#include <string>

#include "tarnweld/crypto/Crypto.h"

namespace {

using Tarnweld::Crypto;

struct SBase64Case {
    std::string bytes;
    std::string text;
};

// RFC 4648 section 10, then bytes that exercise every sextet boundary and
// both characters that differ from the URL-safe alphabet.
const SBase64Case kBase64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\x00", 1), "AA=="},
    {std::string("\x00\x00\x00", 3), "AAAA"},
    {"\xff\xff\xff", "////"},
    {"\xfb\xef\xbe", "++++"},
    {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                 "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                 48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
};

TEST(Base64, EncodesAndDecodesKnownVectors)
{
    for (const auto& sample : kBase64Cases) {
        EXPECT_EQ(Crypto::EncodeBase64(sample.bytes), sample.text);
        EXPECT_EQ(Crypto::DecodeBase64(sample.text), sample.bytes) << sample.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueWithoutLineBreaks)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    // Long enough that a MIME-style encoder would have wrapped it.
    bytes += bytes;
    for (std::size_t length = bytes.size() - 2; length <= bytes.size(); ++length) {
        const std::string part = bytes.substr(0, length);
        const std::string text = Crypto::EncodeBase64(part);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Crypto::DecodeBase64(text), part);
    }
}

TEST(Base64, DecodesHttpBasicCredentials)
{
    EXPECT_EQ(Crypto::DecodeBase64("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
}

TEST(Base64, RejectsMalformedTextAsAWhole)
{
    const std::string malformed[] = {
        "Zg",        // padding missing
        "Zg=",       // length not a multiple of four
        "Zm9v\n",    // line break
        "Zm 9v",     // blank
        "Zm9*",      // outside the alphabet
        "Zm-_",      // URL-safe alphabet
        "=Zg=",      // padding in front
        "Z===",      // too much padding
        "Zg==Zg==",  // padding before the end
        "Zm=v",      // padding inside the group
        "Zh==",      // non-zero padding bits
        "Zm9=",      // non-zero padding bits
        "====",
    };
    for (const auto& text : malformed) {
        EXPECT_EQ(Crypto::DecodeBase64(text), "") << text;
    }
}

}  // namespace
