// Test seam of the crypto layer: scripted failures of its calls. Only tests
// use it.
#pragma once

namespace crypt_seam {

enum class Call {
    LibraryInit,
    EnableDrbgMultithread,
    RandInit,
    EnableDrbg,
    RandBytes,
    SysRandom,  // CryptGenRandom fails with errno EIO
    Count
};

// While code is not 0, every call of `which` fails with it (SysRandom: with
// false). 0 restores the real call.
void SetFailure(Call which, unsigned code);
void ClearFailures();

// Called by every BELU_CRYPT_rand_bytes before it touches the generator, on
// the drawing thread; nullptr (the default) calls nothing. Lets a test put
// another thread's work inside a draw.
using DrawHook = void (*)();
void SetDrawHook(DrawHook hook);

}  // namespace crypt_seam
