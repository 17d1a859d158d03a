// The chain node beside each service: JSON-RPC over HTTP (getblockcount, getmempoolinfo,
// estimatesmartfee) and ZeroMQ publishers of blocks and transactions, framed as a node's
// publishers frame them (topic, body, 4-byte little-endian sequence). One chain for the three
// nodes: a block every few seconds; each node's mempool drifts between calm and congestion.
#pragma once

#include "http_demo.hpp"
#include "red.hpp"

namespace demo::cadena {

// Binds the publishers and the RPC ports and starts the block, transaction and mempool loops;
// throws when a port is taken.
void arrancar(Red& red);

// The mempool the node is drifting towards at `t` seconds since the start.
double mempool_objetivo(const Vecinos& v, double t);
double tarifa(double mempool);

}  // namespace demo::cadena
