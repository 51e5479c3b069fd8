#include "tarnweld/core/ModuleBase.h"

namespace Tarnweld {
namespace Modules {

ModuleBase::ModuleBase() : ModuleBase("ModuleBase") {}

ModuleBase::ModuleBase(const std::string& name) : DynamicObject(name) {
    InitializeStatus(name);
}

ModuleBase::ModuleBase(const ModuleBase& other) : DynamicObject(other), IModuleStatus() {
    InitializeStatus(GetName());
}

ModuleBase::~ModuleBase() {
    SetStatusEntry("state", "stopping");
    if (IsThreadAlive()) {
        DynamicObject::Stop();
    }
    SetStatusEntry("state", "stopped");
}

void ModuleBase::Start() {
    SetStatusEntry("state", "starting");
    DynamicObject::Start();
    SetStatusEntry("state", "running");
}

void ModuleBase::WaitForWorkerFinish() {
    SetStatusEntry("state", "waiting for worker thread to join");
    JoinThread();
}

std::string ModuleBase::Version() {
    return "not provided";
}

void ModuleBase::InitializeStatus(const std::string& name) {
    SetStatusEntry("state", "created");
    SetStatusEntry("name", name);
}

}  // namespace Modules
}  // namespace Tarnweld
