// SipHash-2-4: a keyed hash, so that nobody who lacks the key can choose
// addresses that crowd into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t SipHash24(const uint8_t key[16], const uint8_t* data, size_t len);
