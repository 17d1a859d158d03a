/*
 * Test clients for an HTTP server on loopback. Each HTTP/1.1 helper opens a socket with
 * conectar_desde and wraps it in a Conexion. The socket is bound to a source address from
 * origen_nuevo unless the caller gives one. Conexion writes raw bytes and parses replies with a
 * Beast response parser. Bytes read past one response stay in pendiente_ for the next call, which
 * is what lets rafaga read pipelined replies one after another. The h2c helpers run outside
 * programs through Proceso, nghttp for a multiplexed burst and curl for one request, and parse the
 * text those programs print.
 */
#include "apoyo/cliente.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fstream>
#include <stdexcept>

#include "apoyo/proceso.hpp"
#include "apoyo/servicio.hpp"

namespace apoyo {

namespace http = boost::beast::http;

std::string origen_nuevo() {
  // 127.10.0.1 upwards; the process id spreads parallel test processes apart.
  static std::atomic<std::uint32_t> siguiente{static_cast<std::uint32_t>(::getpid() % 200) * 60000u};
  // The modulo keeps the counter below 200 × 60000, so the second octet never passes 10 + 184 =
  // 194.
  const std::uint32_t n = siguiente++ % (200u * 60000u);
  // The counter is split into the last three octets: a steps once every 65000 values, starting at
  // 10, while b and c cycle through 250 values each, with c starting at 1. A process with pid 3
  // starts at 180000, which gives a = 12, b = 720 % 250 = 220 and c = 1, so the address is
  // 127.12.220.1.
  const std::uint32_t a = 10 + n / 65000, b = (n / 250) % 250, c = 1 + n % 250;
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// sin_port is left zero, so bind lets the kernel pick an unused port, and getsockname reads that
// port back. The socket is then closed, so the port is free only as of this call.
std::uint16_t puerto_libre() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t largo = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &largo);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Binding to the chosen source address before connecting gives each call its own peer address at
// the server. The local port stays zero, so the kernel picks it.
int conectar_desde(std::uint16_t puerto, const std::string& origen_) {
  const std::string origen = origen_.empty() ? origen_nuevo() : origen_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The lambda closes the socket before handing back the exception, so each throw fallo(...)
  // releases the descriptor instead of leaking it.
  const auto fallo = [fd](const std::string& que) {
    ::close(fd);
    return std::runtime_error(que);
  };
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, origen.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw fallo("bind " + origen);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(puerto);
  ::inet_pton(AF_INET, "127.0.0.1", &destino.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0) throw fallo("connect");
  // TCP_NODELAY sends small writes at once instead of holding them back under Nagle's algorithm.
  int uno = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  return fd;
}

// conectar_desde throws on failure, so a constructed Conexion always holds a connected socket.
Conexion::Conexion(std::uint16_t puerto, const std::string& origen) : fd_(conectar_desde(puerto, origen)) {}

Conexion::~Conexion() {
  if (fd_ >= 0) ::close(fd_);
}

// The loop is needed because send may take only part of the buffer. It returns false on an error
// or a zero return, and bytes already sent stay on the wire. MSG_NOSIGNAL turns a write to a
// closed peer into an error return instead of SIGPIPE.
bool Conexion::enviar(const std::string& bytes) {
  std::size_t hecho = 0;
  while (hecho < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + hecho, bytes.size() - hecho, MSG_NOSIGNAL);
    if (n <= 0) return false;
    hecho += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline covers the whole response, not each read. With a_head the parser expects no body,
// as after a HEAD request. Past the 64 MiB body limit or the 64 KiB header limit, put reports an
// error and the call gives nullopt.
std::optional<Recibida> Conexion::leer_respuesta(std::chrono::milliseconds limite, bool a_head) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  http::response_parser<http::string_body> parser;
  parser.skip(a_head);
  parser.body_limit(64 * 1024 * 1024);
  parser.header_limit(64 * 1024);
  for (;;) {
    // Buffered bytes go to the parser first; need_more only means it waits for more input. When
    // put consumed bytes without error, the rest is fed again at once, since one put may stop
    // after the head with bytes left over.
    if (!pendiente_.empty()) {
      boost::beast::error_code ec;
      const std::size_t n = parser.put(boost::asio::buffer(pendiente_), ec);
      // Only the consumed bytes are dropped. A second pipelined response that was already read
      // stays in pendiente_ for the next call.
      pendiente_.erase(0, n);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      if (!ec && n > 0) continue;
    }
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // The wait lasts for whatever remains of the deadline; a timeout or a poll failure gives
    // nullopt.
    if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // This branch handles EOF or a read error. If no byte of a response came, there is no
    // response. Otherwise put_eof lets a response whose body runs until the close finish, and any
    // other cut-off response gives nullopt.
    if (n <= 0) {
      if (!parser.got_some()) return std::nullopt;  // closed before any byte of a response
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (parser.is_done()) break;
      return std::nullopt;
    }
    pendiente_.append(buf, static_cast<std::size_t>(n));
  }
  auto res = parser.release();
  Recibida r;
  r.estado = res.result_int();
  // Names are lower-cased, so lookups through cabecera need not match the server's case. A
  // repeated field keeps only its last value, because the map entry is overwritten.
  for (const auto& f : res) {
    std::string nombre(f.name_string());
    for (auto& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.cabeceras[nombre] = std::string(f.value());
  }
  r.cuerpo = std::move(res.body());
  return r;
}

// Reads and drops any data the peer still sends. It returns true as soon as recv reports end of
// stream or an error, and false on timeout or a poll failure.
bool Conexion::cerrada_por_el_otro(std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

Recibida pedir(std::uint16_t puerto, const std::string& metodo, const std::string& ruta, const std::string& cuerpo,
               const Cabeceras& cabeceras, std::string origen) {
  Conexion c(puerto, origen);
  // connection: close asks the server to close after its reply, so each call uses one connection
  // for one request.
  std::string req = metodo + " " + ruta + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& [k, v] : cabeceras) req += k + ": " + v + "\r\n";
  // An empty POST still gets content-length: 0, while other methods with no body send none.
  if (!cuerpo.empty() || metodo == "POST") req += "content-length: " + std::to_string(cuerpo.size()) + "\r\n";
  req += "\r\n";
  req += cuerpo;
  c.enviar(req);  // the server may answer and close before the whole body is sent
  // For HEAD the parser is told not to expect a body. A nullopt, after 60 s or a close, becomes an
  // exception.
  auto r = c.leer_respuesta(std::chrono::seconds(60), metodo == "HEAD");
  if (!r) throw std::runtime_error("no response to " + metodo + " " + ruta);
  return *r;
}

Recibida post_json(std::uint16_t puerto, const std::string& ruta, const std::string& cuerpo, std::string origen) {
  return pedir(puerto, "POST", ruta, cuerpo, {{"content-type", "application/json"}}, std::move(origen));
}

Recibida get(std::uint16_t puerto, const std::string& ruta, std::string origen) {
  return pedir(puerto, "GET", ruta, "", {}, std::move(origen));
}

// All requests go out in a single send, so the server sees them pipelined. None of them asks to
// close, so the connection stays open for every reply. Replies are read in order, each within the
// default 10 s, and any failure throws.
std::vector<int> rafaga(std::uint16_t puerto, const std::vector<std::string>& rutas, const std::string& origen) {
  Conexion c(puerto, origen);
  std::string todo;
  for (const auto& r : rutas) todo += "GET " + r + " HTTP/1.1\r\nhost: x\r\n\r\n";
  if (!c.enviar(todo)) throw std::runtime_error("send");
  std::vector<int> estados;
  for (std::size_t i = 0; i < rutas.size(); ++i) {
    auto r = c.leer_respuesta();
    if (!r) throw std::runtime_error("no response in burst");
    estados.push_back(r->estado);
  }
  return estados;
}

// -n discards the bodies, -v prints every frame with its stream id, and -t 60 sets nghttp's
// timeout. For example, "/a" as the first path becomes "/a?n=0", and "/b?x=1" as the second
// becomes "/b?x=1&n=1".
std::vector<int> rafaga_h2(std::uint16_t puerto, const std::vector<std::string>& rutas) {
  std::vector<std::string> argv = {"nghttp", "-n", "-v", "-t", "60"};
  // nghttp fetches a URI once: a query of its own keeps repeated paths apart.
  for (std::size_t i = 0; i < rutas.size(); ++i)
    argv.push_back("http://127.0.0.1:" + std::to_string(puerto) + rutas[i] +
                   (rutas[i].find('?') == std::string::npos ? "?" : "&") + "n=" + std::to_string(i));
  Proceso nghttp(argv, {{"PATH", "/usr/bin:/bin"}});
  nghttp.esperar_fin(std::chrono::seconds(90));
  // Joining the readers puts all of nghttp's output in the buffer before it is searched.
  nghttp.esperar_lectores();
  // "recv (stream_id=13) :status: 200": streams are numbered in request order.
  std::map<int, int> por_stream;
  // The result comes from the printed frames alone. A stream with no :status line adds nothing, so
  // the vector can hold fewer entries than rutas.
  const std::string t = nghttp.salida();
  // For each status line, the nearest "stream_id=" before it gives the id; stoi stops at the
  // closing parenthesis. The three characters after ":status: " give the code. The map orders the
  // codes by stream id, which follows request order (1, 3, 5, ...).
  for (std::size_t i = t.find(":status: "); i != std::string::npos; i = t.find(":status: ", i + 1)) {
    const auto id = t.rfind("stream_id=", i);
    por_stream[std::stoi(t.substr(id + 10))] = std::stoi(t.substr(i + 9, 3));
  }
  std::vector<int> estados;
  for (const auto& [id, estado] : por_stream) estados.push_back(estado);
  return estados;
}

Recibida pedir_h2(std::uint16_t puerto, const std::string& metodo, const std::string& ruta, const std::string& cuerpo,
                  const Cabeceras& cabeceras, std::string origen) {
  // curl binds its own socket through --interface, so a fresh address is drawn here when none is
  // given.
  if (origen.empty()) origen = origen_nuevo();
  DirTemporal dir;
  std::vector<std::string> argv = {"curl", "--http2-prior-knowledge", "-s", "-S", "-i", "--max-time", "60",
                                   "--interface", origen, "-X", metodo};
  // For HEAD, -I takes the place of -i and -X, so curl itself sends HEAD and prints only the head.
  if (metodo == "HEAD") argv = {"curl", "--http2-prior-knowledge", "-s", "-S", "-I", "--max-time", "60",
                               "--interface", origen};
  for (const auto& [k, v] : cabeceras) argv.insert(argv.end(), {"-H", k + ": " + v});
  // The body goes through a file under a temporary directory and is passed with --data-binary
  // @file, which sends its bytes unchanged.
  if (!cuerpo.empty()) {
    const auto f = dir / "cuerpo";
    std::ofstream(f, std::ios::binary) << cuerpo;
    argv.insert(argv.end(), {"--data-binary", "@" + f.string()});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(puerto) + ruta);
  Proceso curl(argv, {{"PATH", "/usr/bin:/bin"}});
  auto fin = curl.esperar_fin(std::chrono::seconds(90));
  curl.esperar_lectores();
  // A run that does not end within 90 s (no exit status) or a nonzero exit throws, carrying curl's
  // standard error.
  if (!fin || *fin != 0) throw std::runtime_error("curl failed: " + curl.errores());
  // "HTTP/2 200 \r\n" headers "\r\n" body
  const std::string texto = curl.salida();
  const auto fin_cabeza = texto.find("\r\n\r\n");
  if (fin_cabeza == std::string::npos) throw std::runtime_error("curl output: " + texto);
  Recibida r;
  std::size_t pos = texto.find("\r\n");
  const std::string estado = texto.substr(0, pos);
  if (!estado.starts_with("HTTP/2 ")) throw std::runtime_error("not HTTP/2: " + estado);
  // A status line such as "HTTP/2 200 " gives substr(7, 3) = "200".
  r.estado = std::stoi(estado.substr(7, 3));
  // Each round takes the line after pos, and the loop stops once pos reaches the blank line at
  // fin_cabeza. Lines without a colon are skipped, leading spaces are stripped from values, and
  // names are kept as curl printed them.
  while (pos < fin_cabeza) {
    const std::size_t inicio = pos + 2;
    pos = texto.find("\r\n", inicio);
    const std::string linea = texto.substr(inicio, pos - inicio);
    const auto dos = linea.find(':');
    if (dos == std::string::npos) continue;
    std::string valor = linea.substr(dos + 1);
    while (!valor.empty() && valor.front() == ' ') valor.erase(0, 1);
    r.cabeceras[linea.substr(0, dos)] = valor;
  }
  r.cuerpo = texto.substr(fin_cabeza + 4);
  return r;
}

}  // namespace apoyo
