/*
 * Loads test fixtures from the source tree, either as text or as the bytes of a message buffer.
 * Binary fixtures are hex text with big-endian numbers; ReadItems parses them and passes the bytes
 * through ToHostOrder, so one file serves hosts of either byte order. A file that cannot be opened
 * or an unknown item tag throws std::runtime_error, which stops the test before anything is
 * compared.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace DeviceFixtures {

inline std::string FixturePath(const std::string& name)
{
    return std::string(TARNWELD_SOURCE_DIR) + "/core/device/tests/fixtures/" + name;
}

inline std::string ReadText(const std::string& name)
{
    std::ifstream file(FixturePath(name), std::ios::binary);
    if (!file) {
        throw std::runtime_error("missing fixture " + name);
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // The fixture may end in a line break that the serialized text does not have, so trailing ones
    // are dropped before comparing.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

inline bool HostIsBigEndian()
{
    // The byte at the lowest address is 0x01 on a big-endian host and 0x02 on a little-endian one.
    const std::uint16_t probe = 0x0102;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
}

// Turns buffer items written in big-endian order into host order: numbers and
// the lengths of strings and nested buffers are swapped, text bytes are not.
// Nested buffers hold items too, so one walk over all bytes does it.
inline std::string ToHostOrder(std::string bytes)
{
    if (HostIsBigEndian()) {
        return bytes;
    }
    auto swap = [&bytes](std::size_t at, std::size_t size) {
        if (at + size > bytes.size()) {
            throw std::runtime_error("fixture item runs past the end");
        }
        std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    };
    std::size_t at = 0;
    while (at < bytes.size()) {
        const unsigned tag = static_cast<unsigned char>(bytes[at++]);
        switch (tag) {
        case 1:  // nested buffer: its content follows as items
            swap(at, 4);
            at += 4;
            break;
        case 2: {
            // The length has to be read before swap reverses its bytes: 00 00 00 07 gives 7, and
            // the walk then moves on by 4 + 7 = 11 bytes, past the text.
            const auto length = (std::size_t(static_cast<unsigned char>(bytes.at(at))) << 24) |
                                (std::size_t(static_cast<unsigned char>(bytes.at(at + 1))) << 16) |
                                (std::size_t(static_cast<unsigned char>(bytes.at(at + 2))) << 8) |
                                std::size_t(static_cast<unsigned char>(bytes.at(at + 3)));
            swap(at, 4);
            at += 4 + length;
            break;
        }
        // Values of one byte have no order to change.
        case 3:
        case 7:
        case 11:
            at += 1;
            break;
        case 4:
        case 8:
            swap(at, 2);
            at += 2;
            break;
        case 5:
        case 9:
        case 12:
            swap(at, 4);
            at += 4;
            break;
        case 6:
        case 10:
        case 13:
            swap(at, 8);
            at += 8;
            break;
        default:
            throw std::runtime_error("fixture holds an unknown tag");
        }
    }
    return bytes;
}

// Hex bytes with '#' comments, as big-endian items; returned in host order.
inline std::string ReadItems(const std::string& name)
{
    std::istringstream lines(ReadText(name));
    std::string line;
    std::string bytes;
    while (std::getline(lines, line)) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream tokens(line);
        std::string token;
        while (tokens >> token) {
            bytes.push_back(static_cast<char>(std::stoul(token, nullptr, 16)));
        }
    }
    return ToHostOrder(bytes);
}

}  // namespace DeviceFixtures
