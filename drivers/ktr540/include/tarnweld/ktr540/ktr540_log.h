#pragma once

// The driver's diagnostic lines: "[ LEVEL ] function():\t\tmessage\n".

#include <stdio.h>

#define LOG(file, level, function, message) fprintf((file), "[ %s ] %s():\t\t%s\n", (level), (function), (message))

// One write per line, so lines of the two threads do not interleave.
#define LOG_FORMAT(file, level, function, format, ...)                              \
    do {                                                                            \
        char ktr540_log_line_[512];                                                 \
        snprintf(ktr540_log_line_, sizeof ktr540_log_line_, (format), __VA_ARGS__); \
        LOG((file), (level), (function), ktr540_log_line_);                         \
    } while (0)
