/*
 * Turns a text of numbered tag reads into punches and hands on the ones not taken before. Parse
 * refuses the whole text for one bad entry and insists on rising numbers. Take relies on that
 * order and compares the numbers with last_, which it keeps from call to call.
 */
#include "tarnweld/tna/ReaderReads.h"

#include <cerrno>
#include <cstdlib>

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

std::optional<std::uint64_t> Number(const std::string& text)
{
    // The digits check keeps out signs and blanks, which strtoull would accept: "-5" would come
    // back as a huge number. The largest 64-bit value has 20 digits.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // strtoull reports overflow through errno and does not clear it on success. 20 digits can
    // still overflow, as 99999999999999999999 does.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::vector<std::uint8_t>> Bytes(const std::string& hex)
{
    if (hex.empty() || hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'A' && c <= 'F') {
                return c - 'A' + 10;
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            return -1;
        };
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "A1" gives 10 * 16 + 1 = 161.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

std::optional<std::vector<ReaderReads::SRead>> ReaderReads::Parse(const std::string& text, std::string& error)
{
    std::vector<SRead> reads;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find(';', begin);
        end = end == std::string::npos ? text.size() : end;
        const std::string entry = text.substr(begin, end - begin);
        // After the last entry this passes the end of the text and stops the loop. One trailing
        // ';' is therefore accepted, while an empty entry between two others fails for lack of
        // fields.
        begin = end + 1;
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        if (second == std::string::npos) {
            error = "entry without its three fields: " + entry;
            return std::nullopt;
        }
        const auto number = Number(entry.substr(0, first));
        const auto seconds = Number(entry.substr(first + 1, second - first - 1));
        const auto uid = Bytes(entry.substr(second + 1));
        if (!number || !seconds || !uid) {
            error = "entry not of the form <n>:<seconds>:<hex>: " + entry;
            return std::nullopt;
        }
        // Equal numbers are refused too, so back() holds the highest number, as Take needs.
        if (!reads.empty() && *number <= reads.back().number) {
            error = "entries not in the order they were read";
            return std::nullopt;
        }
        reads.push_back({*number, TagPunch(*seconds, *uid)});
    }
    return reads;
}

std::vector<TagPunch> ReaderReads::Take(const std::vector<SRead>& reads, std::uint64_t& missed)
{
    missed = 0;
    std::vector<TagPunch> taken;
    if (reads.empty()) {
        return taken;
    }
    // A highest number below last_ means that counting began anew. An equal one is the same list
    // fetched again, from which nothing is taken.
    if (reads.back().number < last_) {
        last_ = 0;  // the reader module started again
    }
    // With last_ at 3 and a list starting at 6, reads 4 and 5 are gone: 6 - 3 - 1 = 2. This must
    // come before the loop, which moves last_.
    if (reads.front().number > last_ + 1) {
        missed = reads.front().number - last_ - 1;
    }
    for (const SRead& read : reads) {
        if (read.number > last_) {
            taken.push_back(read.punch);
            last_ = read.number;
        }
    }
    return taken;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
