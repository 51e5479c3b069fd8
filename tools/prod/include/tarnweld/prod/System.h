#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Tarnweld {
namespace Prod {

// Everything through which the tool reaches the machine's storage. The
// shipped tool maps these straight onto the system; the test build links a
// replacement (see testseam/) that roots every system path in a scratch
// directory and emulates the flash, so tests never touch the real /proc or
// /dev.

// Where a system path ("/proc/mtd", "/proc/partitions", "/dev/...",
// "/etc/device.prod") is opened. User-supplied file names never pass here.
std::string prod_system_path(const std::string& path);

// The MTD ioctls the tool uses: MEMGETINFO, MEMUNLOCK and MEMERASE.
int prod_mtd_ioctl(int fd, unsigned long request, void* argument);

// One write(2) to an open flash partition.
ssize_t prod_mtd_write(int fd, const void* data, size_t length);

}  // namespace Prod
}  // namespace Tarnweld
