// The exports on both subsystems and the state: allowed.
#include "Client.h"
#include "Form.h"
#include "Settings.h"
