#pragma once

#include <QByteArray>
#include <QHostAddress>

namespace Deep::Trace {

// The gateway a Linux routing table names for `to`: the text of
// /proc/net/route (IPv4; addresses in the machine's own byte order) or of
// /proc/net/ipv6_route (IPv6), its longest matching prefix, the lowest
// metric among equals. Null when that route has no gateway (`to` is on a
// link of this PC's own) or no route matches.
QHostAddress gatewayInRouteTable(const QByteArray &table, const QHostAddress &to);

} // namespace Deep::Trace
