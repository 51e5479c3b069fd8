/*
 * Hands DIPN532 to the core's macro for module entry points.
 */
#include "tarnweld/core/ModuleEntryPoints.h"
#include "tarnweld/di-pn532/DIPN532.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::DeviceInterfaces::PN532::DIPN532)
