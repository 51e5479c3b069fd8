/*
 * Makes LogFilestream loadable as a plug-in through the entry-point macro.
 */
#include "tarnweld/core/PluginEntryPoints.h"
#include "tarnweld/plugins/LogFilestream.h"

TARNWELD_PLUGIN_ENTRY_POINTS(Tarnweld::Plugins::LogFilestream)
