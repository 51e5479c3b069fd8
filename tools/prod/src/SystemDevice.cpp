/*
 * Passes paths, mtd requests and flash writes to the system unchanged, so that the storage code
 * works on the real devices.
 */
#include "tarnweld/prod/System.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace Tarnweld {
namespace Prod {

std::string prod_system_path(const std::string& path)
{
    return path;
}

int prod_mtd_ioctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

ssize_t prod_mtd_write(int fd, const void* data, size_t length)
{
    return ::write(fd, data, length);
}

}  // namespace Prod
}  // namespace Tarnweld
