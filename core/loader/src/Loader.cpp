#include "tarnweld/core/Loader.h"

#include <dlfcn.h>

#include <exception>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace DynamicObject {

namespace {

constexpr const char* kSource = "Loader";
constexpr const char* kUnexpectedError = "unexpected error occured!";

std::string LastLinkerError()
{
    const char* text = ::dlerror();
    return text != nullptr ? text : "";
}

}  // namespace

Loader::Loader(const std::string& name) : Log::LogClientProxy(name)
{
    Log("loader initialized", Log::LogLevel::DEBUG);
}

Loader::~Loader()
{
    FreeItems();
}

void Loader::LoadItems(const TItemList& list)
{
    for (const auto& [path, configPath] : list) {
        Log("loading item: " + path, Log::LogLevel::INFO);
        try {
            LoadItem(path, configPath);
        } catch (const std::exception& error) {
            Log(error.what(), Log::LogLevel::ERROR);
        } catch (...) {
            Log(kUnexpectedError, Log::LogLevel::ERROR);
        }
    }
    // Nothing starts before everything is loaded.
    for (const auto& name : ItemsList()) {
        Log("starting item: " + name, Log::LogLevel::INFO);
        RunItem(name);
    }
}

void Loader::LoadItem(const std::string& path, const std::string& configPath)
{
    if (IsModuleLoaded(path)) {
        Log("Module " + path + " already loaded.", Log::LogLevel::ERROR);
        return;
    }
    auto item = CreateLoaderItem(path, configPath);
    try {
        OpenItem(*item);
        LoadItemSymbols(*item);
        CreateObject(*item);
        StoreItem(item);
    } catch (const Exception& error) {
        Log(error.what(), Log::LogLevel::ERROR);
        DiscardItem(*item);
        throw Exception(kSource, "Unable to load item");
    } catch (...) {
        // A constructor may throw anything; the library is closed all the same.
        DiscardItem(*item);
        throw;
    }
}

void Loader::RunItem(const std::string& name)
{
    auto item = FindItem(name);
    if (!item) {
        return;
    }
    // Whatever an item throws while it starts, it is unloaded and the others
    // go on: one broken library must not keep the rest from starting.
    bool failed = true;
    try {
        InitializeItem(*item);
        failed = false;
    } catch (const std::exception& error) {
        Log(error.what(), Log::LogLevel::ERROR);
    } catch (...) {
        Log(kUnexpectedError, Log::LogLevel::ERROR);
    }
    if (failed) {
        item.reset();
        // It may have got as far as starting its thread.
        StopItem(name);
        FreeItem(name);
    }
}

void Loader::StopItem(const std::string& name)
{
    auto item = FindItem(name);
    if (item && item->object) {
        item->object->Stop();
    }
}

void Loader::FreeItem(const std::string& name)
{
    auto item = FindItem(name);
    if (!item) {
        Log("unable to find item " + name, Log::LogLevel::ERROR);
        return;
    }
    const std::weak_ptr<DynamicObject> object = item->object;
    DestroyObject(*item);
    if (object.expired()) {
        CloseItem(*item);
    } else {
        // Someone still holds the object, whose code lives in the library:
        // closing it now would leave them calling into unmapped memory. The
        // library stays open for good; the object goes with its last holder.
        Log("item " + name + " is still in use; its library stays open: " + item->path, Log::LogLevel::ERROR);
    }
    RemoveItem(name);
}

void Loader::FreeItems()
{
    for (const auto& name : ItemsList()) {
        Log("stopping item: " + name, Log::LogLevel::INFO);
        StopItem(name);
        Log("freeing item: " + name, Log::LogLevel::INFO);
        try {
            FreeItem(name);
        } catch (const std::exception& error) {
            Log(error.what(), Log::LogLevel::ERROR);
        } catch (...) {
            Log(kUnexpectedError, Log::LogLevel::ERROR);
        }
    }
}

std::shared_ptr<LoaderItem> Loader::FindItem(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(itemsMutex_);
    const auto found = items_.find(name);
    return found != items_.end() ? found->second : nullptr;
}

std::shared_ptr<LoaderItem> Loader::GetItem(const std::string& name) const
{
    return FindItem(name);
}

const Loader::TItems& Loader::Items() const
{
    return items_;
}

std::vector<std::string> Loader::ItemsList() const
{
    std::lock_guard<std::mutex> guard(itemsMutex_);
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const auto& entry : items_) {
        names.push_back(entry.first);
    }
    return names;
}

bool Loader::IsModuleLoaded(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(itemsMutex_);
    for (const auto& entry : items_) {
        if (entry.second->path == path) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<LoaderItem> Loader::CreateLoaderItem(const std::string& path, const std::string& configPath) const
{
    auto item = std::make_shared<LoaderItem>();
    item->path = path;
    if (!configPath.empty()) {
        item->configPath = configPath;
    }
    return item;
}

void Loader::OpenItem(LoaderItem& item)
{
    // Symbols stay local to the library: two modules may define the same names.
    void* handle = ::dlopen(item.path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        throw Exception(kSource, "failed to load item from path: " + item.path + ". Reason: " + LastLinkerError());
    }
    item.libraryHandle = handle;
}

void* Loader::LoadSymbol(LoaderItem& item, const std::string& symbol)
{
    (void)::dlerror();  // a null address is only an error if dlerror() says so
    void* address = ::dlsym(item.libraryHandle, symbol.c_str());
    const std::string error = LastLinkerError();
    if (!error.empty()) {
        throw Exception(kSource, "failed to load item from path: " + item.path + ". Reason: " + error);
    }
    return address;
}

void Loader::LoadConstructor(LoaderItem& item)
{
    item.creator = reinterpret_cast<LoaderItem::TCreator>(LoadSymbol(item, GetCreatorMethodName()));
}

void Loader::LoadDestructor(LoaderItem& item)
{
    item.destroyer = reinterpret_cast<LoaderItem::TDestroyer>(LoadSymbol(item, GetDestructorMethodName()));
}

void Loader::LoadItemSymbols(LoaderItem& item)
{
    LoadConstructor(item);
    LoadDestructor(item);
}

void Loader::CreateObject(LoaderItem& item)
{
    if (item.creator == nullptr || item.destroyer == nullptr) {
        throw Exception(kSource, "missing entry point in item: " + item.path);
    }
    // The creator returns the address of an object whose first base is a
    // DynamicObject at offset zero.
    auto* object = static_cast<DynamicObject*>(item.creator());
    if (object == nullptr) {
        throw Exception(kSource, "no object created by item: " + item.path);
    }
    // Should the control block not be allocated, shared_ptr hands the object
    // to the destroyer before the error goes on.
    item.object = std::shared_ptr<DynamicObject>(object, item.destroyer);
}

void Loader::StoreItem(const std::shared_ptr<LoaderItem>& item)
{
    const std::string name = item->object->GetName();
    {
        std::lock_guard<std::mutex> guard(itemsMutex_);
        if (items_.find(name) == items_.end()) {
            items_.emplace(name, item);
            return;
        }
    }
    Log("module already loaded. Path to module: " + item->path, Log::LogLevel::ERROR);
    Log("module path: " + item->path + " Module name: " + name, Log::LogLevel::DEBUG);
    DestroyObject(*item);
    throw Exception(kSource, "item already loaded: " + item->path);
}

void Loader::DestroyObject(LoaderItem& item)
{
    item.object.reset();
}

void Loader::CloseItem(LoaderItem& item)
{
    if (::dlclose(item.libraryHandle) != 0) {
        Log("failed to close item: " + item.path + ". Reason: " + LastLinkerError(), Log::LogLevel::ERROR);
    }
    item.libraryHandle = nullptr;
}

void Loader::RemoveItem(const std::string& name)
{
    std::lock_guard<std::mutex> guard(itemsMutex_);
    items_.erase(name);
}

void Loader::DiscardItem(LoaderItem& item)
{
    DestroyObject(item);
    if (item.libraryHandle != nullptr) {
        CloseItem(item);
    }
}

}  // namespace DynamicObject
}  // namespace Tarnweld
