// Relay load: N WebSocket clients on /ws and a publisher of two-part notifications at a fixed
// rate for a fixed time; every client checks that it got every message in order with no lag
// notice, and the time from publish to receipt is measured (one host, one monotonic clock).
//
//   eventos_relay_bench difusion --puerto P --zmq tcp://127.0.0.1:5702 [--clientes 200]
//                                [--tasa 5000] [--segundos 4] [--hilos 1] [--pid PID]
//   eventos_relay_bench difusion --puerto P --tcp 127.0.0.1:5703 ...   (feed over plain TCP)
//   eventos_relay_bench inactivos --puerto P --pid PID [--clientes 1000]
//
// The body of each notification is 16 bytes: the sequence number and the publish time in
// nanoseconds of the monotonic clock, both big-endian. With --tcp the bodies are written back to
// back on one TCP connection instead of a ZeroMQ PUB socket. With --pid, the CPU time the server
// process used from the first message to the last receipt is reported too.
//
// The clients are plain sockets read through epoll, with the server's (unmasked) frames parsed
// in place: one receive brings every frame waiting on a socket. A Beast stream per client, one
// read per frame, cost the readers more CPU than the server spent sending, on the same 2 cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;

constexpr std::uint64_t kSincronia = ~std::uint64_t{0};

std::int64_t ahora_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(reloj::now().time_since_epoch()).count();
}

std::string cuerpo(std::uint64_t seq, std::int64_t t) {
  std::string b(16, '\0');
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>(seq >> (56 - 8 * i));
    b[8 + i] = static_cast<char>(static_cast<std::uint64_t>(t) >> (56 - 8 * i));
  }
  return b;
}

int valor_hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::uint64_t leer_hex64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 16; ++i) v = v << 4 | static_cast<std::uint64_t>(valor_hex(p[i]));
  return v;
}

std::string origen(int i) {
  return "127.30." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

struct Cliente {
  int fd = -1;
  std::string entrada;  // bytes received and not yet parsed
  bool saludado = false;
  std::atomic<bool> sincronizado{false};
  std::uint64_t siguiente = 0;  // next sequence number expected
  // Read by the publishing thread while the run lasts.
  std::atomic<std::uint64_t> recibidos{0};
  std::atomic<std::uint64_t> retrasos{0};
  std::uint64_t perdidos = 0;     // the sum of the lag notices' counts
  bool tras_retraso = false;      // a gap is expected right after a lag notice
  std::uint64_t desorden = 0;
  std::vector<std::uint32_t> latencias_us;
  std::atomic<bool> fin{false};
  ~Cliente() {
    if (fd >= 0) ::close(fd);
  }
};

void procesar(Cliente& c, std::string_view t, std::int64_t recibido) {
  if (!c.saludado) {
    c.saludado = true;
  } else if (t.find("\"retraso\"") != std::string_view::npos) {
    c.perdidos += std::strtoull(t.data() + t.find(':') + 1, nullptr, 10);
    c.tras_retraso = true;
    c.retrasos.fetch_add(1, std::memory_order_relaxed);
  } else if (auto h = t.find("\"hex\":\""); h != std::string_view::npos && t.size() >= h + 7 + 32) {
    const std::uint64_t seq = leer_hex64(t.data() + h + 7);
    const auto enviado = static_cast<std::int64_t>(leer_hex64(t.data() + h + 7 + 16));
    if (seq == kSincronia) {
      c.sincronizado = true;
    } else {
      if (seq < c.siguiente || (seq != c.siguiente && !c.tras_retraso)) ++c.desorden;
      c.tras_retraso = false;
      c.siguiente = seq + 1;
      c.recibidos.fetch_add(1, std::memory_order_relaxed);
      c.latencias_us.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, recibido - enviado) / 1000));
    }
  }
}

// Parses every whole frame in `c.entrada` (server frames: unmasked, unfragmented).
void consumir(Cliente& c) {
  const std::int64_t recibido = ahora_ns();
  const auto* b = reinterpret_cast<const unsigned char*>(c.entrada.data());
  std::size_t i = 0;
  const std::size_t n = c.entrada.size();
  while (n - i >= 2) {
    const unsigned opcode = b[i] & 0x0f;
    std::uint64_t largo = b[i + 1] & 0x7f;
    std::size_t cabeza = 2;
    if (largo == 126) {
      if (n - i < 4) break;
      largo = static_cast<std::uint64_t>(b[i + 2]) << 8 | b[i + 3];
      cabeza = 4;
    } else if (largo == 127) {
      if (n - i < 10) break;
      largo = 0;
      for (int k = 0; k < 8; ++k) largo = largo << 8 | b[i + 2 + k];
      cabeza = 10;
    }
    if (n - i - cabeza < largo) break;
    if (opcode == 0x8) c.fin = true;
    if (opcode == 0x1) procesar(c, std::string_view(c.entrada.data() + i + cabeza, largo), recibido);
    i += cabeza + largo;
  }
  c.entrada.erase(0, i);
}

// Connects from the client's own loopback address, upgrades to /ws and leaves the socket
// non-blocking; bytes after the reply head (the greeting) stay in `entrada`.
std::unique_ptr<Cliente> conectar_uno(std::uint16_t puerto, int i) {
  auto c = std::make_unique<Cliente>();
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) throw std::runtime_error("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, origen(i).c_str(), &local.sin_addr);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(puerto);
  ::inet_pton(AF_INET, "127.0.0.1", &destino.sin_addr);
  if (::bind(c->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(c->fd, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0)
    throw std::runtime_error("connect " + origen(i));
  int uno = 1;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  const std::string peticion = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(puerto) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(c->fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(peticion.size()))
    throw std::runtime_error("send");
  std::string r;
  char buf[4096];
  std::size_t fin_cabeza;
  while ((fin_cabeza = r.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t k = ::recv(c->fd, buf, sizeof buf, 0);
    if (k <= 0) throw std::runtime_error("handshake");
    r.append(buf, static_cast<std::size_t>(k));
  }
  if (r.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("handshake: " + r.substr(0, r.find('\r')));
  c->entrada = r.substr(fin_cabeza + 4);
  ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  return c;
}

std::vector<std::unique_ptr<Cliente>> conectar(std::uint16_t puerto, int n, int primero = 0) {
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (int i = 0; i < n; ++i) clientes.push_back(conectar_uno(puerto, primero + i));
  return clientes;
}

// One reading thread over its share of the clients, until `parar`.
void leer(std::vector<Cliente*> mios, const std::atomic<bool>& parar) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (Cliente* c : mios) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    consumir(*c);  // the greeting may have come with the reply head
  }
  std::vector<epoll_event> listos(256);
  std::vector<char> buf(256 * 1024);
  while (!parar.load(std::memory_order_relaxed)) {
    const int k = ::epoll_wait(ep, listos.data(), static_cast<int>(listos.size()), 20);
    for (int j = 0; j < k; ++j) {
      auto& c = *static_cast<Cliente*>(listos[j].data.ptr);
      for (;;) {
        const ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          c.entrada.append(buf.data(), static_cast<std::size_t>(r));
          if (static_cast<std::size_t>(r) < buf.size()) break;
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.fin = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        break;
      }
      consumir(c);
    }
  }
  ::close(ep);
}

// Where notifications go: a ZeroMQ PUB socket (the service) or a TCP connection (the peer).
class Alimentador {
 public:
  explicit Alimentador(const std::map<std::string, std::string>& a) {
    if (auto it = a.find("--zmq"); it != a.end()) {
      ctx_ = zmq_ctx_new();
      pub_ = zmq_socket(ctx_, ZMQ_PUB);
      int hwm = 1'000'000;
      zmq_setsockopt(pub_, ZMQ_SNDHWM, &hwm, sizeof hwm);
      if (zmq_bind(pub_, it->second.c_str()) != 0) throw std::runtime_error("zmq_bind " + it->second);
    } else {
      const std::string d = a.at("--tcp");
      const auto dos_puntos = d.rfind(':');
      tcp_.emplace(ioc_);
      tcp_->connect(tcp::endpoint(asio::ip::make_address_v4(d.substr(0, dos_puntos)),
                                  static_cast<std::uint16_t>(std::stoi(d.substr(dos_puntos + 1)))));
      tcp_->set_option(tcp::no_delay(true));
    }
  }
  void enviar(const std::string& b) {
    if (pub_) {
      zmq_send(pub_, "hashblock", 9, ZMQ_SNDMORE);
      zmq_send(pub_, b.data(), b.size(), 0);
    } else {
      asio::write(*tcp_, asio::buffer(b));
    }
  }

 private:
  void* ctx_ = nullptr;
  void* pub_ = nullptr;
  asio::io_context ioc_;
  std::optional<tcp::socket> tcp_;
};

// CPU seconds used so far by process `pid` (user + system), or -1.
double cpu_s(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string linea;
  if (pid.empty() || !std::getline(f, linea)) return -1;
  // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
  std::istringstream resto(linea.substr(linea.rfind(')') + 2));
  std::vector<std::string> campos{std::istream_iterator<std::string>(resto), {}};
  if (campos.size() < 13) return -1;
  return static_cast<double>(std::stoull(campos[11]) + std::stoull(campos[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int difusion(const std::map<std::string, std::string>& a) {
  const auto puerto = static_cast<std::uint16_t>(std::stoi(a.at("--puerto")));
  const int n = a.count("--clientes") ? std::stoi(a.at("--clientes")) : 200;
  const int tasa = a.count("--tasa") ? std::stoi(a.at("--tasa")) : 5000;
  const int segundos = a.count("--segundos") ? std::stoi(a.at("--segundos")) : 4;
  const int hilos = a.count("--hilos") ? std::stoi(a.at("--hilos")) : 1;
  const std::uint64_t total = static_cast<std::uint64_t>(tasa) * static_cast<std::uint64_t>(segundos);

  Alimentador feed(a);
  auto clientes = conectar(puerto, n);
  for (auto& c : clientes) c->latencias_us.reserve(total);
  std::atomic<bool> parar{false};
  std::vector<std::thread> trabajadores;
  for (int i = 0; i < hilos; ++i) {
    std::vector<Cliente*> mios;
    for (std::size_t j = static_cast<std::size_t>(i); j < clientes.size(); j += static_cast<std::size_t>(hilos))
      mios.push_back(clientes[j].get());
    trabajadores.emplace_back(leer, std::move(mios), std::cref(parar));
  }

  // Until every client sees the feed (a ZeroMQ subscription takes a moment to arrive).
  const auto limite = reloj::now() + std::chrono::seconds(20);
  while (reloj::now() < limite &&
         !std::all_of(clientes.begin(), clientes.end(), [](auto& c) { return c->sincronizado.load(); })) {
    feed.enviar(cuerpo(kSincronia, ahora_ns()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string pid = a.count("--pid") ? a.at("--pid") : "";
  const double cpu_antes = cpu_s(pid);
  const auto inicio = reloj::now();
  const auto periodo = std::chrono::nanoseconds(1'000'000'000 / tasa);
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto cuando = inicio + periodo * static_cast<std::int64_t>(i);
    if (reloj::now() < cuando) std::this_thread::sleep_until(cuando);
    feed.enviar(cuerpo(i, ahora_ns()));
  }
  const double publicado_s = std::chrono::duration<double>(reloj::now() - inicio).count();
  // Stragglers: up to 5 s more.
  const auto espera = reloj::now() + std::chrono::seconds(5);
  while (reloj::now() < espera) {
    std::uint64_t r = 0;
    for (auto& c : clientes) r += c->recibidos + c->retrasos;
    if (r >= total * static_cast<std::uint64_t>(n)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu = cpu_s(pid) - cpu_antes;
  parar = true;
  for (auto& t : trabajadores) t.join();

  std::uint64_t recibidos = 0, retrasos = 0, perdidos = 0, desorden = 0, cerrados = 0;
  std::vector<std::uint32_t> todas;
  todas.reserve(total * static_cast<std::uint64_t>(n));
  for (auto& c : clientes) {
    recibidos += c->recibidos;
    retrasos += c->retrasos;
    perdidos += c->perdidos;
    desorden += c->desorden;
    cerrados += c->fin ? 1 : 0;
    todas.insert(todas.end(), c->latencias_us.begin(), c->latencias_us.end());
  }
  auto percentil = [&todas](double p) -> double {
    if (todas.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(todas.size() - 1));
    std::nth_element(todas.begin(), todas.begin() + static_cast<std::ptrdiff_t>(k), todas.end());
    return todas[k] / 1000.0;
  };
  const double p50 = percentil(0.50), p99 = percentil(0.99), p999 = percentil(0.999);
  const double max = todas.empty() ? 0 : *std::max_element(todas.begin(), todas.end()) / 1000.0;
  const bool cumple = recibidos == total * static_cast<std::uint64_t>(n) && retrasos == 0 && desorden == 0 && p99 < 50.0;
  std::printf(
      "clientes=%d tasa=%d/s publicada=%.0f/s segundos=%d entregas=%llu/%llu retrasos=%llu perdidos=%llu desorden=%llu "
      "cerrados=%llu p50=%.2fms p99=%.2fms p99.9=%.2fms max=%.2fms cpu=%.2fs cpu_por_entrega=%.2fus cumple=%s\n",
      n, tasa, static_cast<double>(total) / publicado_s, segundos, static_cast<unsigned long long>(recibidos),
      static_cast<unsigned long long>(total * static_cast<std::uint64_t>(n)), static_cast<unsigned long long>(retrasos),
      static_cast<unsigned long long>(perdidos), static_cast<unsigned long long>(desorden), static_cast<unsigned long long>(cerrados), p50, p99, p999, max,
      cpu, recibidos ? cpu * 1e6 / static_cast<double>(recibidos) : 0.0, cumple ? "si" : "no");
  return 0;
}

long rss_bytes(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6)) * 1024;
  return -1;
}

int inactivos(const std::map<std::string, std::string>& a) {
  const auto puerto = static_cast<std::uint16_t>(std::stoi(a.at("--puerto")));
  const int n = a.count("--clientes") ? std::stoi(a.at("--clientes")) : 1000;
  const std::string pid = a.at("--pid");
  // A first client, so that one-time allocations are not counted per client.
  auto primero = conectar(puerto, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long antes = rss_bytes(pid);
  auto clientes = conectar(puerto, n, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long despues = rss_bytes(pid);
  std::printf("clientes_inactivos=%d rss_antes=%ld rss_despues=%ld bytes_por_cliente=%ld\n", n, antes, despues,
              (despues - antes) / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s difusion|inactivos --puerto P ...\n", argv[0]);
    return 2;
  }
  std::map<std::string, std::string> a;
  for (int i = 2; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  const std::string modo = argv[1];
  if (modo == "difusion") return difusion(a);
  if (modo == "inactivos") return inactivos(a);
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
