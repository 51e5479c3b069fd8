#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FreePort.h"
#include "tarnweld/transport/mqtt/Context.h"

// Spawn passes this on, so a child sees the variables the test has set before starting it.
extern char** environ;

namespace Tarnweld::Testing {

namespace fs = std::filesystem;

// A fresh directory removed again with everything in it.
class TemporaryDirectory {
public:
    // mkdtemp replaces the X characters in place and creates the directory, which is why it gets a
    // writable buffer. If it fails, path_ stays empty.
    TemporaryDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "tarnweld-mqtt-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    // Two copies would both remove the same tree, the first one while the other still uses it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory()
    {
        // The error_code overload reports file system errors here instead of throwing them out of
        // a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Returns the bytes unchanged, or an empty string if the file cannot be opened, so a log that does
// not exist yet reads as empty.
inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteFile(const fs::path& path, const std::string& content)
{
    // The temporary stream is flushed and closed at the end of this statement, so a program
    // started next finds the complete file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Starts a program with its standard output and error appended to a log file
// (or to a pipe whose read end is returned in *outputPipe). Returns the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& logFile, int* outputPipe = nullptr)
{
    // The child carries out these actions in the order they are added, before it executes the
    // program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (outputPipe != nullptr) {
        // O_CLOEXEC keeps both pipe ends from leaking into the program. The dup2 action makes a
        // copy on descriptor 1 without that flag, so only the copy survives the exec.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // Output and error may be two separate descriptors on one log file. O_APPEND puts each write
    // at the current end, so neither they nor a later run overwrite what is there.
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The pointers borrow the caller's strings, which live until posix_spawn has returned; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program. It
    // returns an error number, with 0 for success.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end, so that reading reports end of file once the child's copy
    // is gone. The read end then belongs to the caller, who has to close it.
    if (outputPipe != nullptr) {
        ::close(pipeEnds[1]);
        *outputPipe = pipeEnds[0];
    }
    return pid;
}

// Blocks until the child ends and reaps it. An exit code comes back as it is, such as 3 for
// exit(3); a child killed by a signal gives -1, as does a failing waitpid.
inline int WaitForExit(pid_t pid)
{
    int status = 0;
    // A signal handled by the test can interrupt the wait while the child is still running, so
    // EINTR alone leads to another try.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a tool to its end; its output goes to the log file.
inline int RunTool(const std::vector<std::string>& arguments, const fs::path& logFile)
{
    const pid_t pid = Spawn(arguments, logFile);
    return pid < 0 ? -1 : WaitForExit(pid);
}

// Tests the predicate at once and then about every 20 ms, on the calling thread. The deadline is
// looked at only after a false answer, so a condition that already holds succeeds even with a
// bound of zero. A slow predicate lengthens the wait by its own run time.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Debian's mosquitto broker with a throw-away configuration, stopped by pid.
class Broker {
public:
    // The directory has to exist already. The name keeps the configuration and log files of
    // several brokers in one directory apart.
    explicit Broker(fs::path directory, std::string name = "broker")
        : directory_(std::move(directory)), name_(std::move(name))
    {
    }
    // The process belongs to one object; a copy would signal and reap the same pid again.
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    ~Broker() { Stop(); }

    // The configuration's listeners and settings; logging to standard error,
    // no persistence and no privilege drop are added here.
    bool Start(const std::string& configuration)
    {
        // Starting again replaces a running broker, so the object owns at most one process.
        Stop();
        const fs::path config = directory_ / (name_ + ".conf");
        // Logging to standard error is what brings the broker's lines into the log file that the
        // readiness check below searches.
        WriteFile(config, "user root\npersistence false\nlog_dest stderr\nlog_type all\n" + configuration);
        const fs::path log = LogPath();
        // The log grows across restarts and may still hold the " running" line of an earlier run.
        // If it has 4000 bytes now, the search starts at offset 4000 and finds only what the new
        // process writes.
        const std::size_t logStart = fs::exists(log) ? fs::file_size(log) : 0;
        pid_ = Spawn({"/usr/sbin/mosquitto", "-c", config.string()}, log);
        if (pid_ < 0) {
            return false;
        }
        // Ready once it says it runs; an early exit (a port taken) fails fast.
        const bool running = WaitFor(
            [&] {
                int status = 0;
                // With WNOHANG the call returns 0 while the broker lives. Once it returns the pid,
                // the child is reaped and the number may be reused, so pid_ is cleared before Stop
                // could signal it. Returning true only ends the wait.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                return ReadFile(log).find(" running", logStart) != std::string::npos;
            },
            std::chrono::seconds(10));
        // The wait also ends with true on an early exit, and pid_ tells the two apart. After a
        // timeout the process is still owned, and the next Stop ends it.
        return running && pid_ > 0;
    }

    // Does nothing without a running broker, so Start and the destructor can call it
    // unconditionally. Waiting for the exit means that the broker no longer holds its port when
    // this returns.
    void Stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            WaitForExit(pid_);
            pid_ = -1;
        }
    }

    fs::path LogPath() const { return directory_ / (name_ + ".log"); }
    std::string Log() const { return ReadFile(LogPath()); }

private:
    fs::path directory_;
    std::string name_;
    // Positive while a child is owned and not yet reaped, otherwise -1.
    pid_t pid_ = -1;
};

// Keys and certificates of a throw-away CA, made with openssl at test time.
struct STlsFiles {
    fs::path caFile;       // the CA that signed the broker and client certificates
    fs::path caPath;       // a hashed directory holding that CA
    fs::path otherCaFile;  // an unrelated CA
    fs::path serverCertificate, serverKey;
    fs::path clientCertificate, clientKey;
    fs::path clientKeyEncrypted;  // clientKey under kKeyPassPhrase
    static constexpr const char* kKeyPassPhrase = "key pass phrase";
};

// Sets all paths first and then makes the files in a chain that stops at the first failing step.
// On false the paths are therefore set although files may be missing; openssl.log holds the tools'
// output.
inline bool MakeTlsFiles(const fs::path& directory, STlsFiles& files)
{
    const fs::path log = directory / "openssl.log";
    const std::string openssl = "/usr/bin/openssl";
    auto key = [&](const fs::path& path) {
        return RunTool({openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                        path.string()},
                       log) == 0;
    };
    // With -x509, req writes a self-signed certificate instead of a signing request. The key has
    // to exist first, hence the order around the &&.
    auto selfSigned = [&](const fs::path& keyPath, const fs::path& certificate, const std::string& name) {
        return key(keyPath) && RunTool({openssl, "req", "-x509", "-new", "-key", keyPath.string(), "-out",
                                        certificate.string(), "-days", "2", "-subj", "/CN=" + name},
                                       log) == 0;
    };
    // Works only after the first selfSigned call below has made ca.key and ca.crt. The name
    // becomes both the subject and the stem of the helper files, as in "test client.csr"; the
    // space does no harm, because no shell splits the arguments.
    auto signedBy = [&](const std::string& name, const std::string& extensions, const fs::path& keyPath,
                        const fs::path& certificate) {
        const fs::path request = directory / (name + ".csr");
        const fs::path extensionFile = directory / (name + ".ext");
        WriteFile(extensionFile, extensions);
        return key(keyPath) &&
               RunTool(
                   {openssl, "req", "-new", "-key", keyPath.string(), "-out", request.string(), "-subj", "/CN=" + name},
                   log) == 0 &&
               RunTool({openssl, "x509", "-req", "-in", request.string(), "-CA", files.caFile.string(), "-CAkey",
                        (directory / "ca.key").string(), "-CAcreateserial", "-out", certificate.string(), "-days", "2",
                        "-extfile", extensionFile.string()},
                       log) == 0;
    };
    files.caFile = directory / "ca.crt";
    // OpenSSL finds a CA in such a directory through a file name derived from the subject's hash.
    // The closing rehash step creates that name, so ca.crt has to be copied there before it.
    files.caPath = directory / "capath";
    // Signs no certificate but its own, so the broker certificate does not verify against it.
    files.otherCaFile = directory / "other-ca.crt";
    files.serverCertificate = directory / "server.crt";
    files.serverKey = directory / "server.key";
    files.clientCertificate = directory / "client.crt";
    files.clientKey = directory / "client.key";
    // Holds the same key as clientKey, only encrypted, so it also fits the client certificate.
    files.clientKeyEncrypted = directory / "client-encrypted.key";
    // Takes the errors of both file system calls below, so that they do not throw. A directory
    // that could not be created makes copy_file fail and so the whole result false.
    std::error_code error;
    fs::create_directories(files.caPath, error);
    // The broker certificate names "localhost" only, so that 127.0.0.1 fails
    // the host-name check.
    return selfSigned(directory / "ca.key", files.caFile, "test CA") &&
           selfSigned(directory / "other-ca.key", files.otherCaFile, "other CA") &&
           signedBy("localhost",
                    "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                    files.serverKey, files.serverCertificate) &&
           signedBy("test client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", files.clientKey,
                    files.clientCertificate) &&
           RunTool({openssl, "pkey", "-in", files.clientKey.string(), "-aes256", "-passout",
                    std::string("pass:") + STlsFiles::kKeyPassPhrase, "-out", files.clientKeyEncrypted.string()},
                   log) == 0 &&
           fs::copy_file(files.caFile, files.caPath / "ca.crt", error) &&
           RunTool({openssl, "rehash", files.caPath.string()}, log) == 0;
}

// Records what a context's slots receive.
class Recorder {
public:
    struct SMessage {
        std::string topic;
        std::string payload;
    };

    // The callbacks keep a pointer to this recorder, so it has to live for as long as the context
    // may call them. A test that wants a slot of its own sets it after this call.
    void Attach(Transport::MQTT::Context& context)
    {
        context.SetConnectCallback([this](std::int32_t code) { Add(connects_, code); });
        context.SetDisconnectCallback([this](std::int32_t code) { Add(disconnects_, code); });
        context.SetSubscribeCallback([this](std::int32_t messageId, const std::vector<std::int32_t>& granted) {
            Add(subscribes_, std::make_pair(messageId, granted));
        });
        context.SetMessageCallback([this](const std::string& topic, const std::string& payload) {
            Add(messages_, SMessage{topic, payload});
        });
        context.SetLogCallback(
            [this](std::int32_t level, const std::string& line) { Add(logs_, std::make_pair(level, line)); });
    }

    // Each getter returns a copy, which a test can walk through while the network thread goes on
    // adding. Two calls may therefore return different states.
    std::vector<std::int32_t> Connects() const { return Copy(connects_); }
    std::vector<std::int32_t> Disconnects() const { return Copy(disconnects_); }
    std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> Subscribes() const { return Copy(subscribes_); }
    std::vector<SMessage> Messages() const { return Copy(messages_); }
    std::vector<std::pair<std::int32_t, std::string>> Logs() const { return Copy(logs_); }

    // The level has to match exactly, the text may stand anywhere in the line. The search runs on
    // one copy, without holding the lock.
    bool LogContains(std::int32_t level, const std::string& text) const
    {
        for (const auto& [logLevel, line] : Logs()) {
            if (logLevel == level && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Passing a member by reference touches none of its contents, so taking the lock inside the
    // helper is early enough.
    template <typename T, typename V>
    void Add(std::vector<T>& list, V&& value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(std::forward<V>(value));
    }
    template <typename T>
    std::vector<T> Copy(const std::vector<T>& list) const
    {
        // The returned copy is made before the lock is released.
        const std::lock_guard<std::mutex> lock(mutex_);
        return list;
    }

    // Guards every list: the slots run on the library's network thread.
    mutable std::mutex mutex_;
    std::vector<std::int32_t> connects_;
    std::vector<std::int32_t> disconnects_;
    // The message id of each acknowledged subscription, with the QoS granted for each of its
    // topics.
    std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> subscribes_;
    std::vector<SMessage> messages_;
    std::vector<std::pair<std::int32_t, std::string>> logs_;
};

}  // namespace Tarnweld::Testing
