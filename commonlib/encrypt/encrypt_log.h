// The crypto module's log: every crypto export writes through the hook the
// host registers with QEB_ENCRYPT_RegisterLogFunc.
#pragma once

// Formats one line (at most 511 characters, longer text is cut) and hands it
// to the hook; returns the hook's result, or 0 when no hook is registered.
int encrypt_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
