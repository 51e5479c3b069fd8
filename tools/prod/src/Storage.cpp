/*
 * Finds where the parameter block lives and moves the raw image in and out. The search tries the
 * mtd partition labelled art first, then the disk partitions whose start already holds a readable
 * block. The path it returns is the plain device name, used for messages and for choosing the
 * offset; each open passes it through prod_system_path. For flash the caller must run
 * prod_flash_erase before prod_storage_write, which then reads the data back to confirm it.
 */
#include "tarnweld/prod/Storage.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarnweld/prod/Block.h"
#include "tarnweld/prod/FileDescriptor.h"
#include "tarnweld/prod/Files.h"
#include "tarnweld/prod/Message.h"
#include "tarnweld/prod/System.h"

namespace Tarnweld {
namespace Prod {

namespace {

const char* const kProcMtd = "/proc/mtd";
const char* const kProcPartitions = "/proc/partitions";
const char* const kDevPrefix = "/dev/";
const char* const kFallbackStorage = "/etc/device.prod";

// unique_ptr does not call this for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One line without its line break, at most kProcLineMax characters; the rest
// of a longer line is consumed and `cut` set.
bool ReadLine(std::FILE* file, std::string* line, bool* cut)
{
    // Room for kProcLineMax characters, the line break and the terminator. A full buffer without a
    // line break means that the line may go on; the rest is read away so that the next call starts
    // on a new line.
    char buffer[kProcLineMax + 2];
    if (!std::fgets(buffer, sizeof buffer, file))
        return false;
    size_t length = std::strlen(buffer);
    *cut = false;
    if (length > 0 && buffer[length - 1] == '\n') {
        --length;
    } else if (length == sizeof buffer - 1) {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    if (length > kProcLineMax) {
        length = kProcLineMax;
        *cut = true;
    }
    line->assign(buffer, length);
    return true;
}

bool FindArtPartition(SStorage* storage)
{
    FilePtr file(std::fopen(prod_system_path(kProcMtd).c_str(), "re"));
    if (!file)
        return false;
    std::string line;
    bool cut = false;
    while (ReadLine(file.get(), &line, &cut)) {
        // The quotes are part of the search, so a label such as "smart" does not match.
        if (line.find("\"art\"") == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon > kDeviceNameMax)
            continue;
        storage->path = kDevPrefix + line.substr(0, colon);
        // The size follows the colon in hex, and strtoull skips the blank and stops at the next
        // one: a line starting "mtd2: 00020000 00010000" gives /dev/mtd2 and 131072 bytes.
        storage->size = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
        return true;
    }
    return false;
}

// An unreadable device counts as one without a block, so the search goes on to the next.
bool HoldsBlock(const std::string& device)
{
    std::vector<uint8_t> content;
    if (prod_file_read(prod_system_path(device), &content, kImageSize) != 0)
        return false;
    return prod_block_read(content.data(), content.size(), true, nullptr, nullptr) == 0;
}

bool FindDisk(SStorage* storage)
{
    FilePtr file(std::fopen(prod_system_path(kProcPartitions).c_str(), "re"));
    if (!file)
        return false;
    std::string line;
    bool cut = false;
    while (ReadLine(file.get(), &line, &cut)) {
        // The name stands last in the line, so a cut line may hold only part of it.
        if (cut)
            continue;
        // npos is the largest size_t, so min picks whichever name was found. A line ending in
        // "102400 sda1" gives "sda1".
        const size_t start = std::min(line.find("sd"), line.find("mmcblk"));
        if (start == std::string::npos)
            continue;
        const std::string name = line.substr(start);
        if (name.size() > kDeviceNameMax)
            continue;
        const std::string device = kDevPrefix + name;
        if (HoldsBlock(device)) {
            storage->path = device;
            // Not the partition's real size: only its first kImageSize bytes are read and written.
            storage->size = kImageSize;
            return true;
        }
    }
    return false;
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

SStorage prod_storage_find()
{
    SStorage storage;
    if (FindArtPartition(&storage) || FindDisk(&storage))
        return storage;
    storage.path = kFallbackStorage;
    storage.size = kImageSize;
    return storage;
}

int prod_storage_offset(const std::string& path, size_t* offset)
{
    // A partial match, so that partitions such as /dev/sda1 are covered; the mtd names must match
    // exactly because the offset differs between them.
    if (Contains(path, "/dev/sd") || Contains(path, "/dev/mmcblk")) {
        *offset = 0;
        return 0;
    }
    if (path == "/dev/mtd2") {
        *offset = 0x10000;
        return 0;
    }
    if (path == "/dev/mtd6") {
        *offset = 0x4000;
        return 0;
    }
    prod_message("unsupported device\n");
    return -1;
}

int prod_storage_read(const SStorage& storage, std::vector<uint8_t>* image)
{
    const size_t length = static_cast<size_t>(std::min<uint64_t>(storage.size, image->size()));
    std::vector<uint8_t> content;
    const int rc = prod_file_read(prod_system_path(storage.path), &content, length);
    if (rc == FILE_ERROR_OPEN) {
        prod_message("can't open: %s\n", storage.path.c_str());
        return -1;
    }
    if (rc != 0) {
        prod_message("can't read: %s\n", storage.path.c_str());
        return -1;
    }
    // At most length bytes were read, so the copy fits. A short read leaves the rest of the image
    // as the caller filled it.
    std::copy(content.begin(), content.end(), image->begin());
    return 0;
}

int prod_flash_erase(const std::string& device)
{
    FileDescriptor fd(::open(prod_system_path(device).c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (fd.Get() < 0) {
        prod_message("could not open mtd device: %s\n", device.c_str());
        return -1;
    }
    mtd_info_user info{};
    // An erase size of 0 would keep the loop below at the same offset for ever.
    if (prod_mtd_ioctl(fd.Get(), MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        prod_message("could not get mtd device info from %s\n", device.c_str());
        return -1;
    }
    // Only kImageSize bytes are written back; erasing more would lose the rest.
    if (info.size > kImageSize) {
        prod_message("%s is larger than %u bytes, refusing to write it\n", device.c_str(),
                     static_cast<unsigned>(kImageSize));
        return -1;
    }
    // Goes block by block: a size of 0x20000 with an erase size of 0x10000 erases at 0 and at
    // 0x10000.
    for (uint32_t offset = 0; offset < info.size; offset += info.erasesize) {
        erase_info_user erase{};
        erase.start = offset;
        erase.length = info.erasesize;
        // Chips without lock support refuse the unlock; that is not an error.
        prod_mtd_ioctl(fd.Get(), MEMUNLOCK, &erase);
        // Writing over a block that is not erased leaves a mix of old and new
        // bits, so the first failure ends the run before anything is written.
        if (prod_mtd_ioctl(fd.Get(), MEMERASE, &erase) != 0) {
            prod_message("failed to erase of %s block at 0x%x\n", device.c_str(), static_cast<unsigned>(offset));
            return -1;
        }
    }
    return 0;
}

int prod_storage_write(const SStorage& storage, const uint8_t* image, size_t length, bool flash)
{
    // The inner scope ends fd before path is opened again for the read-back.
    const std::string path = prod_system_path(storage.path);
    {
        // Read-write so that the test build's flash emulation can see the cells it
        // programs; the device itself does not care.
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
        if (fd.Get() < 0) {
            prod_message("can't open: %s\n", storage.path.c_str());
            return -1;
        }
        const int descriptor = fd.Get();
        auto writer = [descriptor, flash](const uint8_t* bytes, size_t count) {
            return flash ? prod_mtd_write(descriptor, bytes, count) : ::write(descriptor, bytes, count);
        };
        if (prod_write_all(writer, image, length) != 0) {
            prod_message("failed to write to db\n");
            return -1;
        }
    }
    // A write that the device accepted is not yet a write that stuck: flash
    // that was not fully erased, or a failing medium, shows only on reading.
    std::vector<uint8_t> readBack;
    // The size is compared as well, since std::equal alone would accept a short read that matches
    // as far as it goes.
    if (prod_file_read(path, &readBack, length) != 0 || readBack.size() != length ||
        !std::equal(readBack.begin(), readBack.end(), image)) {
        prod_message("db read back from %s does not match what was written\n", storage.path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace Prod
}  // namespace Tarnweld
