// A real tarnweld-core loading the built plug-in from its configuration: the
// hub's log, and the entries of another process logging through the hub,
// end up in the ring. One hub serves the suite, in a network namespace of the
// test program's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HubProcess.h"
#include "tarnweld/core/LogClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Tarnweld::Testing;
using Tarnweld::Log::LogLevel;

// Before any thread exists.
const bool kPrivateNetwork = EnterPrivateNetwork();

// These are upper limits for waiting, not fixed delays: WaitUntil() returns as soon as its
// condition holds.
constexpr auto kStartBound = 40s;
constexpr auto kStopBound = 60s;
constexpr auto kWriteBound = 10s;
// Small enough for a few dozen lines to fill a file, so one test can go round the whole ring.
constexpr int kFileSize = 4096;
constexpr int kNumberOfFiles = 3;

// A file that does not exist reads as empty text, which lets callers poll for content before the
// plug-in has created the file.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The condition runs once more after the deadline, so a thread that was held up for long does not
// fail on a stale result. It is called repeatedly, and callers may rely on that to resend
// something with each try.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWriteBound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The hub, its directory and the ring are static and shared by the tests, so each test sees what
// earlier ones left in the files.
class HubRing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Leaves hub_ null; SetUp() then skips every test, and TearDownTestSuite() checks the
        // pointer before using it.
        if (!kPrivateNetwork) {
            return;
        }
        directory_ = std::make_unique<TemporaryDirectory>();
        // Only named here, not created: the plug-in has to make the directory itself.
        storage_ = directory_->Path() / "logs";
        const std::string pluginConfig = directory_->Write(
            "logfilestream.cfg", "{\"log-filestream\": {\"file_storage_path\": \"" + storage_.string() +
                                     "\", \"file_size\": " + std::to_string(kFileSize) + ", \"number_of_files\": " +
                                     std::to_string(kNumberOfFiles) + ", \"log_level\": \"INFO\"}}");
        const std::string lib = LibraryDirectory();
        const std::string config =
            directory_->Write("tarnweld-core.cfg", "{\"plugins\": {\"path\": \"" + lib +
                                                       "\", \"list\": [{\"plugin\": \"plugin-logfilestream.so\", "
                                                       "\"config\": \"" +
                                                       pluginConfig +
                                                       "\"}]},\n"
                                                       " \"modules\": {\"path\": \"" +
                                                       lib + "\", \"list\": []}}\n");
        // Both configuration files must exist by now, as the hub gets the path of one and finds
        // the other through it.
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"-c", config});
    }

    static void TearDownTestSuite()
    {
        if (hub_ && hub_->IsRunning()) {
            hub_->Signal(SIGTERM);
            EXPECT_TRUE(hub_->WaitForExit(kStopBound)) << "the hub did not stop on SIGTERM";
            EXPECT_EQ(hub_->ExitStatus(), 0);
            // Sanitizer builds: the plug-in ran inside the hub.
            EXPECT_EQ(hub_->Errors().find("AddressSanitizer"), std::string::npos) << hub_->Errors();
            EXPECT_EQ(hub_->Errors().find("runtime error:"), std::string::npos) << hub_->Errors();
        }
        // The hub goes before the directory, so that its files are not removed while it may still
        // write to them.
        hub_.reset();
        directory_.reset();
    }

    void SetUp() override
    {
        if (!kPrivateNetwork) {
            // GTEST_SKIP returns from SetUp(), so the null hub_ is not reached below.
            GTEST_SKIP() << "no private network namespace (unshare of the network namespace not permitted)";
        }
        ASSERT_TRUE(hub_->WaitForOutput("\tTarnweldCore:\tService started.\n", kStartBound))
            << "stdout:\n"
            << hub_->Output() << "\nstderr:\n"
            << hub_->Errors();
    }

    static fs::path Link() { return storage_ / "tarnweld.log"; }
    static fs::path RingFile(int index) { return storage_ / ("tarnweld_" + std::to_string(index) + ".txt"); }

    // Joined by file number, not by age: once the ring has gone round, newer lines can stand
    // before older ones. It suits checks for presence, not for order.
    static std::string WholeRing()
    {
        std::string text;
        for (int index = 0; index < kNumberOfFiles; ++index) {
            text += ReadFile(RingFile(index));
        }
        return text;
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    static fs::path storage_;
    static std::unique_ptr<HubProcess> hub_;
};

std::unique_ptr<TemporaryDirectory> HubRing::directory_;
fs::path HubRing::storage_;
std::unique_ptr<HubProcess> HubRing::hub_;

TEST_F(HubRing, TheHubsOwnLogReachesTheRingAboveTheConfiguredLevel)
{
    // Read through the link, as an operator would.
    ASSERT_TRUE(WaitUntil([] {
        return ReadFile(Link()).find("\tTarnweldCore:\tService started.\n") != std::string::npos;
    })) << "ring:\n"
        << WholeRing() << "\nhub:\n"
        << hub_->Output();
    // rfind with position 0 matches at the start only, so this is a "begins with" test. It needs
    // file 0 as the start of the hub left it; the rotation test below truncates that file when the
    // ring returns to it, and so has to run later.
    EXPECT_EQ(ReadFile(RingFile(0)).rfind(std::string(44, '=') + "\ntarnweld: start at ", 0), 0u);

    // The hub prints its DEBUG lines; the ring, set to INFO, keeps none.
    EXPECT_NE(hub_->Output().find("[ DEBUG ]\t"), std::string::npos);
    const std::string ring = WholeRing();
    EXPECT_EQ(ring.find("[ DEBUG ]\t"), std::string::npos);
    EXPECT_EQ(ring.find("[ TRACE ]\t"), std::string::npos);
    EXPECT_NE(ring.find("[ INFO ]\t"), std::string::npos);
}

TEST_F(HubRing, EntriesOfAnotherProcessRotateThroughTheRing)
{
    Tarnweld::Log::LogClient client("E2eRingClient");
    // The hub's log input drops what arrives before the connection stands.
    int probe = 0;
    // Each try sends a new numbered probe, until one has made the full way through the hub into a
    // file.
    ASSERT_TRUE(WaitUntil([&] {
        client.Log("probe " + std::to_string(++probe), LogLevel::INFO);
        return WholeRing().find("\tE2eRingClient:\tprobe ") != std::string::npos;
    }));

    // 3 files of 4 KiB: 90 INFO lines of about 150 bytes go round the ring.
    const std::string padding(120, '-');
    // About 90 * 150 = 13500 bytes against 3 * 4096 = 12288 for the whole ring, so the kept lines
    // alone fill more than one round.
    constexpr int kLines = 90;
    for (int i = 0; i < kLines; ++i) {
        client.Log("kept " + std::to_string(1000 + i) + " " + padding, LogLevel::INFO);
        // Alternating with the kept lines, these put the level filter to work throughout the
        // rotation.
        client.Log("dropped " + std::to_string(1000 + i) + " " + padding, LogLevel::DEBUG);
    }
    const std::string last = "\tE2eRingClient:\tkept " + std::to_string(1000 + kLines - 1) + " ";
    // The last kept line is searched through the link, which checks both that writing has caught
    // up and that the link followed the rotation.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Link()).find(last) != std::string::npos; })) << "ring:\n"
                                                                                             << WholeRing();

    const std::string ring = WholeRing();
    EXPECT_EQ(ring.find("\tE2eRingClient:\tdropped "), std::string::npos);
    for (int index = 0; index < kNumberOfFiles; ++index) {
        ASSERT_TRUE(fs::exists(RingFile(index))) << index;
        // Holds because the plug-in changes files before a line that would pass the limit, and
        // each line here is far shorter than 4096 bytes.
        EXPECT_LE(fs::file_size(RingFile(index)), static_cast<std::uintmax_t>(kFileSize)) << index;
    }
    // Within each file the lines keep their order.
    for (int index = 0; index < kNumberOfFiles; ++index) {
        const std::string text = ReadFile(RingFile(index));
        int previous = 0;
        for (auto at = text.find(":\tkept "); at != std::string::npos; at = text.find(":\tkept ", at + 1)) {
            // ":\tkept " is 7 characters long and the numbers run from 1000 to 1089, so the four
            // characters from at + 7 are the whole number.
            const int number = std::stoi(text.substr(at + 7, 4));
            // Strictly greater, so a line written twice in one file fails as well as a swapped
            // pair. Starting from 0 lets the first number pass, whichever line the file begins
            // with.
            EXPECT_GT(number, previous) << "file " << index;
            previous = number;
        }
    }
}

}  // namespace
