#include "gtk/z.h"
