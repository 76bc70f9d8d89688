// Makes this test binary fail when code under test ends the process outside a death test.
#include "support/ProcessEndGuard.h"
