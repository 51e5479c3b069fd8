/*
 * Generates the module's entry points for the DIKTR540 class.
 */
#include "tarnweld/core/ModuleEntryPoints.h"
#include "tarnweld/ktr540/DIKTR540.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::KTR540::DIKTR540)
