// Export macro of zel_commonlib: everything else is hidden.
#pragma once

#define ZEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZEL_EXTERN_C extern "C"
#else
#define ZEL_EXTERN_C
#endif

#define ZEL_CAPI ZEL_EXTERN_C ZEL_API
