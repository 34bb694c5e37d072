// A shared-state header that reaches up into the channel: refused.
#pragma once
#include "Client.h"
