/*
 * Follows an id through the routing table: reserved while its route is built, then committed and
 * findable, and at last removed or handed over when the table closes. Reserve comes first,
 * followed by Commit with the finished route or by Cancel if building failed. Each kind has its
 * own ids, and a device also records the interface that registered it, which Remove checks.
 */
#include "RoutingTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "IPC.h"
#include "Route.h"

using Tarnweld::Core::IPC;
using Tarnweld::Core::Route;
using Tarnweld::Core::RoutingTable;
using EKind = RoutingTable::EKind;
using ERemoval = RoutingTable::ERemoval;

namespace {

// Routes without channels: the table only stores and hands them over.
class RoutingTableTest : public ::testing::Test {
protected:
    // These routes open no channels, so the warning callback is left null.
    std::shared_ptr<Route> NewRoute() { return std::make_shared<Route>(ipc_, nullptr); }

    // Goes through both steps and returns the route, so that tests can compare pointers with what
    // the table gives back. It uses EXPECT because ASSERT can't be used in a function that returns
    // a value.
    std::shared_ptr<Route> Register(EKind kind, const std::string& id, const std::string& owner = "")
    {
        auto route = NewRoute();
        EXPECT_TRUE(table_.Reserve(kind, id, owner)) << id;
        EXPECT_TRUE(table_.Commit(kind, id, route)) << id;
        return route;
    }

    // Lets a test compare the ids without relying on the order in which the table lists them.
    static std::vector<std::string> Sorted(std::vector<std::string> ids)
    {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared before the table and so destroyed after it: the routes the table still holds were
    // built on this object.
    IPC ipc_;
    RoutingTable table_;
};

TEST_F(RoutingTableTest, AReservedIdIsTakenButNotYetRegistered)
{
    ASSERT_TRUE(table_.Reserve(EKind::DEVICE, "d1", "i1"));
    EXPECT_FALSE(table_.Reserve(EKind::DEVICE, "d1", "i2")) << "a second registration while the first builds";
    EXPECT_EQ(table_.Find(EKind::DEVICE, "d1"), nullptr);
    EXPECT_TRUE(table_.Ids(EKind::DEVICE).empty());
    EXPECT_EQ(table_.OwnerOf("d1"), "");
    std::shared_ptr<Route> removed;
    // Even the interface that made the reservation can't remove it; Remove sees only committed
    // routes.
    EXPECT_EQ(table_.Remove(EKind::DEVICE, "d1", removed, "i1"), ERemoval::UNKNOWN);

    // A failed build gives the id back.
    table_.Cancel(EKind::DEVICE, "d1");
    // Registering under i2 shows that the owner of the cancelled reservation, i1, is forgotten
    // too.
    const auto route = Register(EKind::DEVICE, "d1", "i2");
    EXPECT_EQ(table_.Find(EKind::DEVICE, "d1"), route);
    EXPECT_EQ(table_.OwnerOf("d1"), "i2");
    // Cancel leaves a registered id alone, a second commit changes nothing.
    table_.Cancel(EKind::DEVICE, "d1");
    EXPECT_FALSE(table_.Commit(EKind::DEVICE, "d1", NewRoute()));
    // The pointer proves that the first route was kept, not replaced by the refused one.
    EXPECT_EQ(table_.Find(EKind::DEVICE, "d1"), route);
    // Committing without a reservation is refused.
    EXPECT_FALSE(table_.Commit(EKind::DEVICE, "d2", NewRoute()));
    EXPECT_EQ(table_.Find(EKind::DEVICE, "d2"), nullptr);
}

TEST_F(RoutingTableTest, KindsAreSeparateAndListedByKind)
{
    // The same id is used for all three kinds; a table keyed by id alone would refuse the second
    // registration.
    const auto application = Register(EKind::APPLICATION, "x");
    const auto interface = Register(EKind::INTERFACE, "x");
    const auto device = Register(EKind::DEVICE, "x", "x");
    Register(EKind::DEVICE, "y", "x");
    EXPECT_EQ(table_.Find(EKind::APPLICATION, "x"), application);
    EXPECT_EQ(table_.Find(EKind::INTERFACE, "x"), interface);
    EXPECT_EQ(table_.Find(EKind::DEVICE, "x"), device);
    EXPECT_EQ(table_.Ids(EKind::APPLICATION), std::vector<std::string>{"x"});
    EXPECT_EQ(Sorted(table_.Ids(EKind::DEVICE)), (std::vector<std::string>{"x", "y"}));

    std::shared_ptr<Route> removed;
    EXPECT_EQ(table_.Remove(EKind::INTERFACE, "x", removed), ERemoval::REMOVED);
    // Remove hands the route out through its parameter; the pointer shows it is the interface's,
    // not one of the others named "x".
    EXPECT_EQ(removed, interface);
    EXPECT_EQ(table_.Find(EKind::APPLICATION, "x"), application);
    // Removing an interface leaves the devices it registered routed.
    EXPECT_EQ(table_.Find(EKind::DEVICE, "x"), device);
    EXPECT_EQ(table_.OwnerOf("x"), "x");
}

TEST_F(RoutingTableTest, OnlyTheRegisteringInterfaceRemovesADevice)
{
    const auto route = Register(EKind::DEVICE, "d1", "i1");
    Register(EKind::DEVICE, "d2", "i1");
    struct RemovalCase {
        const char* device;
        const char* owner;
        ERemoval expected;
    };
    // The rows are steps on one table, so their order matters: d1 is refused to i2, removed by i1
    // and then unknown to that same owner.
    const RemovalCase cases[] = {
        {"d1", "i2", ERemoval::NOT_OWNER},                                   // another interface
        {"d1", "i1", ERemoval::REMOVED},   {"d1", "i1", ERemoval::UNKNOWN},  // already gone
        {"d2", "", ERemoval::REMOVED},                                       // the hub's own removal names no owner
        {"d3", "", ERemoval::UNKNOWN},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(std::string(sample.device) + " by '" + sample.owner + "'");
        std::shared_ptr<Route> removed;
        const bool wasRegistered = table_.Find(EKind::DEVICE, sample.device) != nullptr;
        EXPECT_EQ(table_.Remove(EKind::DEVICE, sample.device, removed, sample.owner), sample.expected);
        EXPECT_EQ(removed != nullptr, sample.expected == ERemoval::REMOVED);
        // A device is still found only if it was there before and the removal was refused. For d1
        // by i2 both hold; for d1 by i1 the first holds but the result is REMOVED; d3 was never
        // there.
        EXPECT_EQ(table_.Find(EKind::DEVICE, sample.device) != nullptr,
                  wasRegistered && sample.expected == ERemoval::NOT_OWNER);
    }
    EXPECT_TRUE(table_.Ids(EKind::DEVICE).empty());
}

// The hub goes down while a registration is under way: the table hands over
// every route, and neither the registration in flight nor a later one leaves
// a route in it.
TEST_F(RoutingTableTest, ClosingHandsOverEveryRouteAndRefusesRegistrations)
{
    const auto application = Register(EKind::APPLICATION, "a1");
    const auto interface = Register(EKind::INTERFACE, "i1");
    const auto device = Register(EKind::DEVICE, "d1", "i1");
    ASSERT_TRUE(table_.Reserve(EKind::DEVICE, "d2", "i1"));  // building

    const auto routes = table_.Close();
    // The comparison fixes the order as well: application, interface, device. The reserved d2 has
    // no route yet and adds no entry, not even a null one.
    EXPECT_EQ(routes, (std::vector<std::shared_ptr<Route>>{application, interface, device}));
    EXPECT_TRUE(table_.IsClosed());

    // The reservation made before the close no longer counts; the false result is how the
    // registration in flight learns that its route was not taken.
    EXPECT_FALSE(table_.Commit(EKind::DEVICE, "d2", NewRoute())) << "a route committed after the close";
    for (const auto kind : {EKind::APPLICATION, EKind::INTERFACE, EKind::DEVICE}) {
        EXPECT_FALSE(table_.Reserve(kind, "late", "i1"));
        EXPECT_TRUE(table_.Ids(kind).empty());
    }
    EXPECT_EQ(table_.Find(EKind::DEVICE, "d1"), nullptr);
    // The first call gave the routes away, so a second one has nothing to hand over.
    EXPECT_TRUE(table_.Close().empty());
}

}  // namespace
