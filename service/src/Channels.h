#pragma once

// The channel names and addresses are public: modules use them as well.
#include "tarnweld/core/Channels.h"
