// Network-tools exports of zel_commonlib.
#pragma once

#include "zel/nettools_detect.h"
#include "zel/nettools_init.h"
#include "zel/nettools_proxy.h"
#include "zel/qix.h"
#include "zel/nettools_util.h"
#include "zel/nettools_bw.h"
#include "zel/nettools_connectivity.h"
