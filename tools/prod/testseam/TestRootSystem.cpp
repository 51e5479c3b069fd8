// Test build only: the system as seen by prod-testroot. Every system path is
// rooted at $PROD_TEST_ROOT and the MTD calls act on the partition's image
// file as NOR flash would:
//   MEMGETINFO  size = file size, erase block = kFakeEraseSize
//   MEMUNLOCK   always succeeds
//   MEMERASE    fills the erase block with 0xFF, except for offsets (hex, one
//               per line) listed in $PROD_TEST_ROOT/erase-fail (fails with EIO)
//               or $PROD_TEST_ROOT/erase-ignore (reports success, erases
//               nothing: a block that silently failed)
//   write       programs bits from 1 to 0 only (new = old AND data), so data
//               written over a block that was not erased reads back wrong.

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tarnweld/prod/System.h"

namespace Tarnweld {
namespace Prod {

namespace {

constexpr uint32_t kFakeEraseSize = 0x10000;

std::string Root()
{
    const char* root = std::getenv("PROD_TEST_ROOT");
    return root ? root : "";
}

bool Listed(const char* listName, uint32_t offset)
{
    std::ifstream list(Root() + "/" + listName);
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && std::strtoul(line.c_str(), nullptr, 16) == offset)
            return true;
    }
    return false;
}

int Erase(int fd, const erase_info_user& erase)
{
    if (Listed("erase-fail", erase.start)) {
        errno = EIO;
        return -1;
    }
    if (Listed("erase-ignore", erase.start))
        return 0;
    const std::vector<uint8_t> erased(erase.length, 0xFF);
    if (::pwrite(fd, erased.data(), erased.size(), erase.start) != static_cast<ssize_t>(erased.size()))
        return -1;
    return 0;
}

}  // namespace

std::string prod_system_path(const std::string& path)
{
    return Root() + path;
}

int prod_mtd_ioctl(int fd, unsigned long request, void* argument)
{
    if (request == MEMGETINFO) {
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return -1;
        auto* info = static_cast<mtd_info_user*>(argument);
        *info = mtd_info_user{};
        info->type = MTD_NORFLASH;
        info->flags = MTD_CAP_NORFLASH;
        info->size = static_cast<uint32_t>(status.st_size);
        info->erasesize = kFakeEraseSize;
        info->writesize = 1;
        return 0;
    }
    if (request == MEMUNLOCK)
        return 0;
    if (request == MEMERASE)
        return Erase(fd, *static_cast<const erase_info_user*>(argument));
    errno = ENOTTY;
    return -1;
}

ssize_t prod_mtd_write(int fd, const void* data, size_t length)
{
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    std::vector<uint8_t> cells(length, 0xFF);
    if (::pread(fd, cells.data(), length, position) < 0)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        cells[i] &= bytes[i];
    const ssize_t written = ::pwrite(fd, cells.data(), length, position);
    if (written > 0)
        ::lseek(fd, written, SEEK_CUR);
    return written;
}

}  // namespace Prod
}  // namespace Tarnweld
