// The channel reaching sideways into the platform calls: refused; its own room and the state: allowed.
#include "Client.h"
#include "Form.h"
#include "Settings.h"
