// Frame-internal: a suspended coroutine's completion, stored type-erased and resumed later on
// the coroutine's own executor (never inline in the thread that completes it).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <type_traits>
#include <utility>

namespace marco {

class Reanudacion {
 public:
  template <class Manejador>
    requires(!std::is_same_v<std::decay_t<Manejador>, Reanudacion>)
  explicit Reanudacion(Manejador&& m)
      : ex_(boost::asio::get_associated_executor(m)), h_(std::forward<Manejador>(m)) {}

  Reanudacion(Reanudacion&&) noexcept = default;
  // Asio 1.81's any_completion_handler move assignment wraps the source in a new handler that
  // wraps itself again, without end (a stack overflow): move-construct and swap instead.
  // Containers use this when they shift elements (vector::erase).
  Reanudacion& operator=(Reanudacion&& otro) noexcept {
    ex_ = std::move(otro.ex_);
    boost::asio::any_completion_handler<void()> h(std::move(otro.h_));
    h_.swap(h);
    return *this;
  }

  // From any thread. Once the handler has run, the coroutine's loop may run out of work and its
  // io_context be destroyed (a test's private loop is): the post must have returned by then,
  // so the loop is kept busy across it.
  void operator()() && {
    const auto ocupado = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(ex_, [h = std::move(h_)]() mutable { std::move(h)(); });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::any_completion_handler<void()> h_;
};

}  // namespace marco
