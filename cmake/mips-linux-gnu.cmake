# Cross build for the big-endian 32-bit MIPS target; test programs run under
# qemu-mips. Static linking keeps qemu from needing a MIPS sysroot at run time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
set(THREADS_PREFER_PTHREAD_FLAG ON)
# Its sysroot holds none of the outside libraries: only the portable parts.
set(TARNWELD_PORTABLE_ONLY ON CACHE BOOL "Build only the parts that need no outside library")
