/*
 * Reads up to a given number of bytes from a file into a vector, and replaces a file's content
 * with a buffer. The return codes tell a failed open from a failed transfer; the messages are left
 * to the callers.
 */
#include "tarnweld/prod/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include "tarnweld/prod/FileDescriptor.h"

namespace Tarnweld {
namespace Prod {

int prod_file_read(const std::string& path, std::vector<uint8_t>* data, size_t max)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return FILE_ERROR_OPEN;
    // A longer file is cut at max without notice, so a caller that must detect excess asks for one
    // byte more than it accepts.
    data->assign(max, 0);
    size_t got = 0;
    while (got < max) {
        const ssize_t n = ::read(fd.Get(), data->data() + got, max - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            data->clear();
            return FILE_ERROR_IO;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    data->resize(got);
    return 0;
}

int prod_file_write(const std::string& path, const uint8_t* data, size_t length)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.Get() < 0)
        return FILE_ERROR_OPEN;
    const int descriptor = fd.Get();
    auto writer = [descriptor](const uint8_t* bytes, size_t count) { return ::write(descriptor, bytes, count); };
    // Close is checked too, since some file systems report a failed write only then.
    if (prod_write_all(writer, data, length) != 0 || fd.Close() != 0)
        return FILE_ERROR_IO;
    return 0;
}

}  // namespace Prod
}  // namespace Tarnweld
