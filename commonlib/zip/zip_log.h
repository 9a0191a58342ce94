// The zip exports' own log: one console line per message.
#pragma once

void ZipLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
