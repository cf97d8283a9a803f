#include "index/y.h"
#include <vector>
