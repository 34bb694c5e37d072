#include "internet_settings.h"

InternetSettings ReadInternetSettings() { return InternetSettings(); }
