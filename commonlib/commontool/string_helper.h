// StringHelper is exported; its declaration is the public one.
#pragma once

#include "zel/string_helper.h"
