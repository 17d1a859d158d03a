// Coroutine type of every handler and loop. Subsystems see only this header of Asio;
// everything that needs an executor lives in the frame's own sources.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace marco {

template <class T = void>
using Tarea = boost::asio::awaitable<T>;

}  // namespace marco
