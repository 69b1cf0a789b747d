#include "connector/fake_peer_test.h"
