// Test seam of the security support provider layer: make loading fail at a
// chosen step, and count loads and live handles. Only tests use it.
#pragma once

#include <cstddef>

namespace sspi_seam {

enum class LoadFault {
    None,
    NoLibrary,     // SSPI_LoadLibrary gives NULL
    NoEntryPoint,  // SSPI_GetProcAddress gives NULL
    NullTable,     // the entry point returns no table
};
void SetLoadFault(LoadFault fault);

// Successful SSPI_LoadLibrary calls since the process started.
size_t LoadCount();
// Library references not yet released.
size_t LiveLibraries();
// Credentials and context handles not yet released.
size_t LiveHandles();

}  // namespace sspi_seam
