// Network-tools exports of zel_commonlib. From C, only the C parts: the
// bandwidth and connectivity records hold standard-library types.
#pragma once

#include "zel/nettools_detect.h"
#include "zel/nettools_init.h"
#include "zel/nettools_proxy.h"
#include "zel/nettools_util.h"
#include "zel/qix.h"
#ifdef __cplusplus
#include "zel/nettools_bw.h"
#include "zel/nettools_connectivity.h"
#endif
