/*
 * Hands AppSecureBeacon, by its fully qualified name, to the macro for the module's entry points.
 */
#include "tarnweld/app-securebeacon/AppSecureBeacon.h"
#include "tarnweld/core/ModuleEntryPoints.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::Applications::SecureBeacon::AppSecureBeacon)
