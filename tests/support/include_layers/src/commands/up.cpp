#include "commands/x.h"
#include "shell/gui.h"
