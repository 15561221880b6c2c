// Linked into every unit test: each runs with the lock order check on, so a
// lock taken out of order (platform/lock_order.h) stops the test.
#include "platform/sync.h"

static const bool s_on = (SetLockOrderCheck(true), true);
