#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnweld/core/LoaderItem.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace DynamicObject {

// A table of objects created by loadable libraries, keyed by the name each
// object reports. Concrete loaders name the two entry points to look for and
// say what initialising (and thereby starting) an item means.
//
// One owner thread loads, runs and frees items. Other threads may look items
// up and list them at any time; the table itself is guarded, but an item
// handed out must not be used while its owner frees it.
class Loader : public Log::LogClientProxy {
public:
    using TItems = std::unordered_map<std::string, std::shared_ptr<LoaderItem>>;
    // Pairs of (library path, configuration path).
    using TItemList = std::vector<std::pair<std::string, std::string>>;

    explicit Loader(const std::string& name);
    // Stops, destroys and unloads everything still held.
    ~Loader() override;

    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Loads every pair in order, going on after failures, then starts every
    // stored item. An item that fails to start is unloaded.
    void LoadItems(const TItemList& list);
    // Throws Exception("Loader", "Unable to load item") when the library
    // cannot be opened, lacks an entry point or yields no usable object.
    void LoadItem(const std::string& path, const std::string& configPath);
    // Initialises one item; whatever it throws is logged and the item freed.
    void RunItem(const std::string& name);
    // Joins the item's thread; unknown names are ignored.
    void StopItem(const std::string& name);
    void FreeItem(const std::string& name);
    void FreeItems();

    std::shared_ptr<LoaderItem> FindItem(const std::string& name) const;
    std::shared_ptr<LoaderItem> GetItem(const std::string& name) const;
    // The table itself, unguarded: for the owner thread only.
    const TItems& Items() const;
    std::vector<std::string> ItemsList() const;
    // Exact text comparison: two spellings of one path are different paths.
    bool IsModuleLoaded(const std::string& path) const;
    std::shared_ptr<LoaderItem> CreateLoaderItem(const std::string& path, const std::string& configPath) const;

    virtual std::string GetCreatorMethodName() const = 0;
    virtual std::string GetDestructorMethodName() const = 0;

protected:
    virtual void InitializeItem(const LoaderItem& item) = 0;

    void OpenItem(LoaderItem& item);
    void LoadConstructor(LoaderItem& item);
    void LoadDestructor(LoaderItem& item);
    void LoadItemSymbols(LoaderItem& item);
    void CreateObject(LoaderItem& item);
    void StoreItem(const std::shared_ptr<LoaderItem>& item);
    void DestroyObject(LoaderItem& item);
    void CloseItem(LoaderItem& item);
    void RemoveItem(const std::string& name);

private:
    void* LoadSymbol(LoaderItem& item, const std::string& symbol);
    // Undoes a load that failed part-way: object first, then the library.
    void DiscardItem(LoaderItem& item);

    // Guards items_ (not the items): the hub's plug-ins list and look up
    // modules from their own threads while the service thread loads them.
    mutable std::mutex itemsMutex_;
    TItems items_;
};

}  // namespace DynamicObject
}  // namespace Tarnweld
