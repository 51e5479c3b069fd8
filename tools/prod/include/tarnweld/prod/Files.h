#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Prod {

constexpr int FILE_ERROR_OPEN = -1;
constexpr int FILE_ERROR_IO = -2;

// Reads up to `max` bytes from the start of the file. Returns 0,
// FILE_ERROR_OPEN or FILE_ERROR_IO; prints nothing.
int prod_file_read(const std::string& path, std::vector<uint8_t>* data, size_t max);

// Replaces the file with `data`. Returns 0, FILE_ERROR_OPEN or FILE_ERROR_IO;
// prints nothing.
int prod_file_write(const std::string& path, const uint8_t* data, size_t length);

// Writes everything through `writer`, resuming after partial writes and
// interrupted calls. Returns 0 or -1.
template <typename Writer>
int prod_write_all(Writer writer, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const long written = static_cast<long>(writer(data, length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (written == 0)
            return -1;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace Prod
}  // namespace Tarnweld
