// A platform-call header on the shared state: allowed.
#pragma once
#include "Settings.h"
