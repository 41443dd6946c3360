// A module with the network module's entry and another build's table.

#include "net/network_parts.h"

extern "C" __attribute__((visibility("default"))) const brevano::net::NetworkParts* brevano_network_parts()
{
    static const brevano::net::NetworkParts parts{brevano::net::NetworkParts::Version + 1};
    return &parts;
}
