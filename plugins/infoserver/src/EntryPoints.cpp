/*
 * Makes InfoServer loadable as a plugin through the shared entry-point macro.
 */
#include "InfoServer.h"
#include "tarnweld/core/PluginEntryPoints.h"

TARNWELD_PLUGIN_ENTRY_POINTS(Tarnweld::Core::Plugins::InfoServer)
