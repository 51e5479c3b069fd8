/*
 * Checks how status entries are stored and written as JSON, and how the "state" entry of
 * ModuleBase follows its worker thread. The JSON tests use a bare IModuleStatus and stream it into
 * documents that are empty, already filled or of the wrong kind. The last test drives a small
 * module from creation through Start() to the end of its worker.
 */
#include <gtest/gtest.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/IModuleStatus.h"
#include "tarnweld/core/ModuleBase.h"
#include "tarnweld/serializer/Json.h"

namespace {

using Tarnweld::Modules::IModuleStatus;
using Tarnweld::Modules::ModuleBase;
using Tarnweld::Serializer::Json;

TEST(ModuleStatusJson, EntriesAreAppendedWithoutReplacingMembers)
{
    IModuleStatus status;
    Json json;
    json << status;
    EXPECT_EQ(json.Serialize(), "{}");

    status.SetStatusEntry("state", "running");
    status.SetStatusEntry("state", "stopped");  // overwrites its own entry
    json.Deserialize(R"({"state":"old"})");
    json << status;
    EXPECT_EQ(json.Serialize(), R"({"state":"old","state":"stopped"})");

    status.RemoveStatusEntry("state");
    // Removing a name that is not there does nothing and does not throw.
    status.RemoveStatusEntry("never there");
    EXPECT_TRUE(status.GetStatusEntries().empty());
}

TEST(ModuleStatusJson, RefusesADocumentThatIsNoObject)
{
    IModuleStatus status;
    status.SetStatusEntry("name", "x");
    Json json;
    json.Deserialize("[]");
    EXPECT_THROW(json << status, Tarnweld::Exception);
    // The refusal comes before anything is written, so the array is unchanged.
    EXPECT_EQ(json.Serialize(), "[]");
}

class WaitingModule : public ModuleBase {
public:
    WaitingModule() : ModuleBase("Waiting") {}
    // Stops the thread while this class still exists, because the thread calls the Worker()
    // defined here.
    ~WaitingModule() override { Stop(); }

protected:
    void Worker() override {}  // returns at once
};

TEST(ModuleBase, StateFollowsTheWorker)
{
    WaitingModule module;
    IModuleStatus::TStatusEntries expected = {{"name", "Waiting"}, {"state", "created"}};
    EXPECT_EQ(module.GetStatusEntries(), expected);
    EXPECT_EQ(module.Version(), "not provided");

    module.Start();
    EXPECT_EQ(module.GetStatusEntries().at("state"), "running");
    module.WaitForWorkerFinish();
    // The worker has returned, but its thread has not been joined yet, which is a state of its
    // own.
    EXPECT_EQ(module.GetStatusEntries().at("state"), "waiting for worker thread to join");
    EXPECT_FALSE(module.IsThreadAlive());
}

}  // namespace
