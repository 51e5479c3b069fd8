#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Prod {

// The whole storage is held in memory while the tool runs.
constexpr size_t kImageSize = 0x40000;
// Longest /proc line looked at; longer lines are cut (and, in
// /proc/partitions, ignored, since a cut name would name another device).
constexpr size_t kProcLineMax = 128;
// Longest device name taken from /proc/mtd or /proc/partitions.
constexpr size_t kDeviceNameMax = 31;

struct SStorage {
    std::string path;  // as the system names it, e.g. "/dev/mtd2"
    uint64_t size = 0;
};

// Finds the storage: the "art" flash partition, else the first disk that holds
// a valid block, else the fallback file. Never fails.
SStorage prod_storage_find();

// Block offset for the storage path. Returns 0, or -1 after "unsupported device".
int prod_storage_offset(const std::string& path, size_t* offset);

// Reads the storage from its start into `image` (up to the storage size and
// the image size). Returns 0 or -1 (reported).
int prod_storage_read(const SStorage& storage, std::vector<uint8_t>* image);

// Erases every erase block of a flash partition. Stops at the first block that
// fails. Returns 0 or -1 (reported).
int prod_flash_erase(const std::string& device);

// Writes `length` bytes of the image to the storage from its start, then
// reads them back and compares. `flash` selects the MTD write path. Returns
// 0 or -1 (reported).
int prod_storage_write(const SStorage& storage, const uint8_t* image, size_t length, bool flash);

}  // namespace Prod
}  // namespace Tarnweld
