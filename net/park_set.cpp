/*
 * Counts a context's parked connections; asking creates the set if absent.
 */
#include "net/park_set.h"

namespace net {

asio::execution_context::id ParkSet::id;

std::size_t ParkedConnections(const Executor& ex) { return ParkSet::of(ex).parked(); }

}  // namespace net
