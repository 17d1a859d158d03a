// Runs one coroutine to its end on a private event loop; its exception is rethrown here.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "marco/tarea.hpp"

namespace apoyo {

template <class T>
T correr(marco::Tarea<T> tarea) {
  boost::asio::io_context ioc;
  std::optional<T> valor;
  std::exception_ptr fallo;
  boost::asio::co_spawn(ioc, std::move(tarea), [&](std::exception_ptr e, T v) {
    fallo = e;
    if (!e) valor = std::move(v);
  });
  ioc.run();
  if (fallo) std::rethrow_exception(fallo);
  return std::move(*valor);
}

inline void correr(marco::Tarea<void> tarea) {
  boost::asio::io_context ioc;
  std::exception_ptr fallo;
  boost::asio::co_spawn(ioc, std::move(tarea), [&](std::exception_ptr e) { fallo = e; });
  ioc.run();
  if (fallo) std::rethrow_exception(fallo);
}

}  // namespace apoyo
