/*
 * Defines the key by which an io_context finds its DeadlineWheel service.
 */
#include "net/deadline_wheel.h"

namespace net {

boost::asio::execution_context::id DeadlineWheel::id;

}  // namespace net
