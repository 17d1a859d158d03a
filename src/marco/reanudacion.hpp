// Frame-internal: a suspended coroutine's completion, stored type-erased and resumed later on
// the coroutine's own executor (never inline in the thread that completes it).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace marco {

class Reanudacion {
 public:
  template <class Manejador>
  explicit Reanudacion(Manejador&& m)
      : ex_(boost::asio::get_associated_executor(m)), h_(std::forward<Manejador>(m)) {}

  void operator()() && {
    boost::asio::post(ex_, [h = std::move(h_)]() mutable { std::move(h)(); });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::any_completion_handler<void()> h_;
};

}  // namespace marco
