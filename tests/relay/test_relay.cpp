#include "test_relay.h"
