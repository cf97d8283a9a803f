#include "shell/gui.h"
#include "index/y.h"
#include "zip/a.h"
