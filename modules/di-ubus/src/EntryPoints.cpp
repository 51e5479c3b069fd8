/*
 * Instantiates the module entry point macro for the DIUbus class.
 */
#include "tarnweld/core/ModuleEntryPoints.h"
#include "tarnweld/di-ubus/DIUbus.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::DIUbus)
