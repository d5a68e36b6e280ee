#include "hostabi/host_abi.h"
