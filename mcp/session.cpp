#include "mcp/session.h"
