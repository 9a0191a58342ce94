// FileHelper is exported; its declaration is the public one.
#pragma once

#include "zel/file_helper.h"
