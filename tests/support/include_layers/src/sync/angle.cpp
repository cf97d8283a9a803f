#include "sync/angle.h"

#include <index/y.h>
#include <lock/ok.h>
