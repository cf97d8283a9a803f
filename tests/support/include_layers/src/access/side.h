#pragma once
#  include  "index/y.h"
