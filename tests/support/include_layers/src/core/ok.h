#pragma once
#include "core/text.h"
#include <vector>
