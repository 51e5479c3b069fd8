/*
 * Makes DISecureBeacon the class behind this module's exported entry points.
 */
#include "tarnweld/core/ModuleEntryPoints.h"
#include "tarnweld/securebeacon/DISecureBeacon.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::SecureBeacon::DISecureBeacon)
