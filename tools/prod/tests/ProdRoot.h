/*
 * Gives each test its own temporary directory, with fake system files under root and user files
 * beside it, and removes it all at the end. A test places its devices with MakeFlash or Write,
 * calls Run, and then compares the returned Result and the bytes fetched with Read. Run passes its
 * arguments to the binary, waits for it to end and collects its exit status and both output
 * streams.
 */
#pragma once

// A scratch system for prod-testroot: /proc/mtd, /proc/partitions and /dev/
// live under a temporary directory, and the tool is run as a child process
// (through the emulator in the cross build) with PROD_TEST_ROOT pointing there.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestBlock.h"

extern char** environ;

namespace ProdTest {

struct Result {
    // Stays -1 when the process could not be started; a real exit status is never negative.
    int status = -1;
    std::string out;
    std::string err;
};

class ProdRoot {
public:
    ProdRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "prod-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real
        // name afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        root_ = base_ + "/root";
        std::filesystem::create_directories(root_ + "/proc");
        std::filesystem::create_directories(root_ + "/dev");
        std::filesystem::create_directories(base_ + "/files");
    }
    ~ProdRoot()
    {
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, which a
        // destructor must not let out.
        std::filesystem::remove_all(base_, ignored);
    }
    // A copy would delete the directory while the other object still uses it.
    ProdRoot(const ProdRoot&) = delete;
    ProdRoot& operator=(const ProdRoot&) = delete;

    const std::string& Root() const { return root_; }
    // A place for user files (--import, --load, ...), outside the system root.
    std::string File(const std::string& name) const { return base_ + "/files/" + name; }

    void Write(const std::string& path, const Bytes& content) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    void WriteText(const std::string& path, const std::string& text) const { Write(path, ToBytes(text)); }
    Bytes Read(const std::string& path) const
    {
        const std::string text = ReadTextFile(path);
        return Bytes(text.begin(), text.end());
    }

    // "/dev/mtdN" with the label "art" and the given content as its image.
    void MakeFlash(const std::string& device, const Bytes& image, uint64_t listedSize = 0) const
    {
        char line[128];
        // A non-zero listedSize makes /proc/mtd claim a size other than the image's. With
        // listedSize 0, an image of 0x20000 bytes for mtd2 is listed as "mtd2: 00020000".
        std::snprintf(line, sizeof line, "%s: %08llx 00010000 \"art\"\n", device.c_str(),
                      static_cast<unsigned long long>(listedSize ? listedSize : image.size()));
        WriteText(root_ + "/proc/mtd", std::string("dev:    size   erasesize  name\n"
                                                   "mtd0: 00030000 00010000 \"u-boot\"\n"
                                                   "mtd1: 00010000 00010000 \"u-boot-env\"\n") +
                                           line + "mtd7: 00fa0000 00010000 \"firmware\"\n");
        Write(Dev(device), image);
    }

    std::string Dev(const std::string& device) const { return root_ + "/dev/" + device; }

    Result Run(const std::vector<std::string>& args, const char* binary = PROD_TESTROOT_BINARY) const
    {
        const std::string outPath = base_ + "/stdout";
        const std::string errPath = base_ + "/stderr";
        std::vector<std::string> argv;
        if (std::string(PROD_EMULATOR).size() > 0)
            argv.push_back(PROD_EMULATOR);
        argv.push_back(binary);
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, which must not grow or change from here
        // until the spawn.
        std::vector<char*> cargv;
        for (std::string& arg : argv)
            cargv.push_back(arg.data());
        cargv.push_back(nullptr);

        // The child gets only these variables and PATH, so the caller's other settings have no
        // influence; UTC keeps printed times the same on every machine.
        std::vector<std::string> env = {"PROD_TEST_ROOT=" + root_, "TZ=UTC0"};
        if (const char* path = std::getenv("PATH"))
            env.push_back(std::string("PATH=") + path);
        std::vector<char*> cenv;
        for (std::string& entry : env)
            cenv.push_back(entry.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Files take output of any size, whereas an unread pipe could fill up and block the child
        // while waitpid waits.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        Result result;
        if (rc != 0)
            return result;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal shows as 128 plus its number, as in a shell: signal 11 gives 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadTextFile(outPath);
        result.err = ReadTextFile(errPath);
        return result;
    }

private:
    std::string base_;
    std::string root_;
};

}  // namespace ProdTest
