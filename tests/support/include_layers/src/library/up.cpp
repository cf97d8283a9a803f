#include "library/up.h"

#include "db/queries.h"
#include "commands/x.h"
