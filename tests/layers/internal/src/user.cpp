#include "piece_backend.h"
