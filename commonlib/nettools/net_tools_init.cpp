// Bringing the network tools runtime up and down.
#include "zel/nettools_init.h"

#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "commonlib/nettools/httptunnel/http_tunnel_runtime.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/net_tools_util.h"

ZEL_CAPI int zel_net_tools_init(void) {
    try {
        sspi_global_init();
        init_runtime_clock();
        return NetToolsMsg::instance().init();
    } catch (...) {
        return -1;
    }
}

ZEL_CAPI int zel_net_tools_uninit(void) {
    try {
        // Jobs first: they start tunnels and use the module. Then the
        // tunnels, whose results still reach the module while it is up.
        net_tools_stop_all_jobs();
        http_tunnel_stop_workers();
        const int ret = NetToolsMsg::instance().finish();
        sspi_global_cleanup();
        return ret;
    } catch (...) {
        return 0;
    }
}
