#pragma once
#include "zip/a.h"
#include "../core/ok.h"
