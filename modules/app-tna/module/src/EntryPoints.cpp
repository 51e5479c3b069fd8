/*
 * Instantiates the module entry points macro for the AppTNA application class.
 */
#include "tarnweld/core/ModuleEntryPoints.h"
#include "tarnweld/tna/AppTNA.h"

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::Applications::TNA::AppTNA)
