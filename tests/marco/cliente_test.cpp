// The outgoing client against a server that never ends what it sends: the reply is read into a
// bounded buffer and refused at once, not read until the time limit.
#include "marco/cliente.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "apoyo/correr.hpp"

namespace marco::cliente {
namespace {

using namespace std::chrono_literals;

// Answers one request with `cabeza`, then sends `relleno` bytes without end until the client
// stops reading or closes (at most 1 GiB, 15 s).
class Interminable {
 public:
  // Binds a zeroed loopback address, so port 0 lets the system choose a port, then reads that port
  // back with getsockname and starts the serving thread. It throws if bind, listen or getsockname
  // fails.
  Interminable(std::string cabeza, char relleno) {
    escucha_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t largo = sizeof a;
    if (::bind(escucha_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(escucha_, 4) != 0 ||
        ::getsockname(escucha_, reinterpret_cast<sockaddr*>(&a), &largo) != 0)
      throw std::runtime_error("listen");
    puerto_ = ntohs(a.sin_port);
    hilo_ = std::thread([this, cabeza = std::move(cabeza), relleno] { servir(cabeza, relleno); });
  }
  // Joins before closing, so the serving thread has stopped using the listening socket first.
  ~Interminable() {
    hilo_.join();
    ::close(escucha_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(puerto_) + "/"; }
  std::size_t enviados() const { return enviados_; }

 private:
  // Waits up to 10 s for a single connection, reads until the blank line ending the request head
  // or until the peer stops sending, sends `cabeza`, and then streams 64 KiB chunks of `relleno`.
  void servir(const std::string& cabeza, char relleno) {
    pollfd p{escucha_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept(escucha_, nullptr, nullptr);
    std::string peticion;
    char b[4096];
    while (peticion.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      peticion.append(b, static_cast<std::size_t>(n));
    }
    ::send(fd, cabeza.data(), cabeza.size(), MSG_NOSIGNAL);
    const std::string trozo(64 * 1024, relleno);
    const auto fin = std::chrono::steady_clock::now() + 15s;
    // Stops after 1 GiB (1u << 30), after 15 s, or on a send error other than EAGAIN, for example
    // when the client has closed.
    while (enviados_ < (1u << 30) && std::chrono::steady_clock::now() < fin) {
      pollfd q{fd, POLLOUT, 0};
      // The 200 ms poll timeout brings the loop back to the deadline check while the client is not
      // reading.
      if (::poll(&q, 1, 200) != 1) continue;
      // The send is non-blocking and uses MSG_NOSIGNAL, so a closed peer gives an error instead of
      // a signal.
      const ssize_t n = ::send(fd, trozo.data(), trozo.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) enviados_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int escucha_ = -1;
  std::uint16_t puerto_ = 0;
  // Atomic because the serving thread adds to it while `enviados()` may read it from the test
  // thread.
  std::atomic<std::size_t> enviados_{0};
  std::thread hilo_;
};

// `correr` needs a result with a default value.
Tarea<std::optional<Resultado<RespuestaHttp>>> pedir_a(std::string url) {
  // The request is allowed 10 s, but the test demands a failure within 3 s, so a refusal that only
  // came from this time limit would not pass.
  Solicitud s;
  s.url = std::move(url);
  s.limite = 10s;
  co_return co_await pedir(std::move(s));
}

TEST(ClienteSaliente, RepliesWithoutEndAreRefusedAtOnce) {
  struct Caso {
    const char* nombre;
    std::string cabeza;
    char relleno;
  };
  // Each case makes the reply grow without end in a different place: an unfinished header line, a
  // chunk-size line whose extension never ends, a trailer after the last chunk, and a declared
  // body length far above what the client accepts.
  const std::vector<Caso> casos = {
      {"endless header", "HTTP/1.1 200 OK\r\nx: ", 'h'},
      {"endless chunk extension", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1;", 'e'},
      {"endless trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx: ", 't'},
      {"body over the limit", "HTTP/1.1 200 OK\r\ncontent-length: 999999999\r\n\r\n", 'b'},
  };
  for (const auto& caso : casos) {
    Interminable servidor(caso.cabeza, caso.relleno);
    const auto inicio = std::chrono::steady_clock::now();
    // correr drives the coroutine to its end; the optional is dereferenced because every case must
    // produce a result.
    auto r = *apoyo::correr(pedir_a(servidor.url()));
    ASSERT_FALSE(r.ok()) << caso.nombre;
    // The refusal must come from the receive stage, not from connecting or sending.
    EXPECT_TRUE(r.error().starts_with("receive: ")) << caso.nombre << ": " << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s) << caso.nombre << ": " << r.error();
  }
}

}  // namespace
}  // namespace marco::cliente
