#include "daemon/container.h"
