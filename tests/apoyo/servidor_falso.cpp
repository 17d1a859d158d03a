/*
 * Runs a loopback HTTP/1.1 server for tests that records each request and answers through a
 * replaceable function. The constructor binds and listens, and one accepting thread starts one
 * thread per connection. Each connection reads a single request with Beast's parser, records it,
 * takes a reply from the current function, optionally delays, and writes the reply with
 * "connection: close". The mutex `m_` guards the recorded requests, the function, the open
 * descriptors and the thread list. `parar_` and the shutdown calls let the destructor wake blocked
 * `accept`, `recv` and delay waits before it joins the threads.
 */
#include "apoyo/servidor_falso.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

namespace apoyo {

namespace http = boost::beast::http;

ServidorFalso::ServidorFalso(Funcion f) : ServidorFalso(std::move(f), 0) {}

ServidorFalso::ServidorFalso(Funcion f, std::uint16_t puerto) : funcion_(std::move(f)) {
  escucha_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int uno = 1;
  ::setsockopt(escucha_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // If bind or listen fails, for example because a fixed port is taken, the socket is closed
  // before the throw; the destructor never runs for a constructor that threw.
  if (::bind(escucha_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(escucha_, 128) != 0) {
    ::close(escucha_);
    throw std::runtime_error("stand-in server: bind");
  }
  // Reads back the bound address; with port 0 this is where the port chosen by the kernel comes
  // from.
  socklen_t largo = sizeof a;
  ::getsockname(escucha_, reinterpret_cast<sockaddr*>(&a), &largo);
  puerto_ = ntohs(a.sin_port);
  // Started last, once `escucha_` and `puerto_` are set, because `aceptar` uses both.
  aceptador_ = std::thread([this] { aceptar(); });
}

ServidorFalso::~ServidorFalso() {
  // `parar_` is set first so that accept and connection loops woken by the shutdowns below see it
  // and leave instead of retrying.
  parar_ = true;
  ::shutdown(escucha_, SHUT_RDWR);
  {
    std::lock_guard g(m_);
    // Shutting down the open connections makes their blocked `recv` return 0, so each `atender`
    // finishes.
    for (int fd : conexiones_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  aceptador_.join();
  // Joined after the acceptor, so no thread can be appended to `hilos_` while this loop runs.
  for (auto& h : hilos_) h.join();
  ::close(escucha_);
}

std::vector<PeticionRecibida> ServidorFalso::recibidas() {
  std::lock_guard g(m_);
  return recibidas_;
}

void ServidorFalso::cambiar(Funcion f) {
  std::lock_guard g(m_);
  funcion_ = std::move(f);
}

void ServidorFalso::aceptar() {
  for (;;) {
    const int fd = ::accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other accept failure, such as an interrupted call, is retried.
      if (parar_) return;
      continue;
    }
    std::lock_guard g(m_);
    // Checked under the lock, so a connection accepted during teardown is never added after the
    // destructor shut the listed ones down.
    if (parar_) {
      ::close(fd);
      return;
    }
    conexiones_.push_back(fd);
    hilos_.emplace_back([this, fd] { atender(fd); });
  }
}

void ServidorFalso::atender(int fd) {
  std::string pendiente;
  http::request_parser<http::string_body> parser;
  // Bodies up to 64 MiB are accepted; larger ones end the parse with an error and no reply.
  parser.body_limit(64 * 1024 * 1024);
  bool completa = false;
  while (!completa && !parar_) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed or failed read before the request is complete ends the connection without an
    // answer.
    if (n <= 0) break;
    pendiente.append(buf, static_cast<std::size_t>(n));
    boost::beast::error_code ec;
    // One `put` call can stop after the header, so the loop feeds the unconsumed rest until the
    // request is done, an error appears, or no bytes are taken. `need_more` only means more input
    // is required.
    const std::size_t usados = parser.put(boost::asio::buffer(pendiente), ec);
    pendiente.erase(0, usados);
    while (!ec && !parser.is_done() && !pendiente.empty()) {
      const std::size_t mas = parser.put(boost::asio::buffer(pendiente), ec);
      pendiente.erase(0, mas);
      if (mas == 0) break;
    }
    if (ec && ec != http::error::need_more) break;
    completa = parser.is_done();
  }
  if (completa) {
    auto req = parser.release();
    PeticionRecibida p;
    p.metodo = std::string(req.method_string());
    p.objetivo = std::string(req.target());
    for (const auto& f : req) {
      std::string nombre(f.name_string());
      // Names are lower-cased so tests can look headers up without caring how the client spelled
      // them.
      for (auto& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      p.cabeceras[nombre] = std::string(f.value());
    }
    p.cuerpo = std::move(req.body());
    Funcion f;
    {
      std::lock_guard g(m_);
      recibidas_.push_back(p);
      // A copy is taken under the lock and called outside it, so `cambiar` during a slow answer
      // affects only later requests.
      f = funcion_;
    }
    const Contestacion c = f(p);
    if (c.demora.count() > 0) {
      std::unique_lock g(m_);
      // Waits at most `demora` and returns early as soon as `parar_` is set.
      cv_.wait_for(g, c.demora, [this] { return parar_.load(); });
    }
    if (!parar_) {
      // The reason phrase is always "X". The explicit content-length and "connection: close" let
      // the client read exactly the body.
      std::string res = "HTTP/1.1 " + std::to_string(c.estado) + " X\r\ncontent-type: " + c.tipo +
                        "\r\ncontent-length: " + std::to_string(c.cuerpo.size()) + "\r\nconnection: close\r\n\r\n" +
                        c.cuerpo;
      std::size_t hecho = 0;
      while (hecho < res.size()) {
        // MSG_NOSIGNAL turns a write to a peer that already closed into an error return instead of
        // SIGPIPE.
        const ssize_t n = ::send(fd, res.data() + hecho, res.size() - hecho, MSG_NOSIGNAL);
        if (n <= 0) break;
        hecho += static_cast<std::size_t>(n);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard g(m_);
  // The descriptor is removed under the lock before it is closed, so the destructor never shuts
  // down a number that is no longer this connection's.
  conexiones_.erase(std::remove(conexiones_.begin(), conexiones_.end(), fd), conexiones_.end());
  ::close(fd);
}

}  // namespace apoyo
