// minizip file access routed through the OS adapter's file calls.
#pragma once

#include <minizip/ioapi.h>

void ZipFillAdapterFileFunc(zlib_filefunc_def* def);
