#pragma once

#include <string_view>

namespace tavok::bench {

// A node agent's status report as agents send it: every metric, its public
// address and its host's facts (about 1.5 KB). What the agents' bench
// sends and the encoder bench stores.
inline constexpr std::string_view kStatusReport =
    R"({"type":"status","timestamp":0,"data":{"cpu_percent":12.5,"memory_percent":40.25,"memory_used":4123456789,)"
    R"("memory_total":8246913578,"memory_avail":4123456789,"disk_percent":50.5,"disk_used":21474836480,)"
    R"("disk_total":42949672960,"uptime_seconds":3600,"load_avg_1":0.52,"load_avg_5":0.48,"load_avg_15":0.4,)"
    R"("network_rx_bytes":123456789012,"network_tx_bytes":98765432109,"network_rx_rate":1000,)"
    R"("network_tx_rate":2000,"tcp_connections":12,"udp_connections":3,"public_ipv4":"203.0.113.7",)"
    R"("public_ipv6":"2001:db8::7","agent_version":"2.1.0","platform":"linux","arch":"amd64","cpu_cores":4,)"
    R"("cpu_model_name":"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz","cpu_mhz":2399.998,)"
    R"("swap_total":2147483648,"swap_used":1048576,"swap_percent":0.05,"disk_read_bytes":5368709120,)"
    R"("disk_write_bytes":10737418240,"disk_read_rate":4096,"disk_write_rate":8192,"disk_iops":12,)"
    R"("psi_cpu_some":0.25,"psi_cpu_full":0,"psi_memory_some":0.01,"psi_memory_full":0,"psi_io_some":0.5,)"
    R"("psi_io_full":0.1,"network_rx_packets":987654321,"network_tx_packets":876543210,"network_rx_errors":0,)"
    R"("network_tx_errors":0,"network_rx_dropped":12,"network_tx_dropped":0,"sockets_used":120,)"
    R"("sockets_tcp_in_use":40,"sockets_udp_in_use":6,"sockets_tcp_orphan":0,"sockets_tcp_tw":25,)"
    R"("processes_total":180,"processes_running":2,"processes_blocked":0,"file_nr_allocated":4096,)"
    R"("file_nr_max":9223372036854775807,"context_switches":123456789012,"interrupts":98765432109,)"
    R"("kernel_version":"6.1.0-18-amd64","hostname":"edge-node.example.com","vm_page_in":123456,)"
    R"("vm_page_out":654321,"vm_swap_in":0,"vm_swap_out":0,"vm_oom_kill":0,"entropy_available":256}})";

}  // namespace tavok::bench
