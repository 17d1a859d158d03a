// End-to-end sensor intake over HTTP: posts 2 MiB batches of valid records, every record from a
// source address never seen before, and reports events folded per second.
//
//   amenazas_ingesta_bench PUERTO RUTA EVENTOS [CONEXIONES] [DESDE]
//
// Batches are built before the clock starts. Each request comes from a 127.x.y.z address of its
// own per 20 requests (the per-address limiter allows a burst of 20), on keep-alive connections;
// CONEXIONES clients post at once (default 1). DESDE shifts the addresses (default 0), so that
// several runs against one service keep creating new profiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kLote = 2'097'152;

struct Lote {
  std::string cuerpo;
  std::size_t eventos = 0;
};

std::string ip_de(std::uint32_t n) {
  // 1.0.0.0 upwards: every value of the counter is a different address.
  n += 1u << 24;
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string(n & 255);
}

std::vector<Lote> preparar(std::size_t eventos, std::uint32_t desde) {
  std::vector<Lote> lotes;
  std::uint32_t n = desde;
  while (eventos > 0) {
    Lote l;
    l.cuerpo.reserve(kLote);
    l.cuerpo.push_back('[');
    while (eventos > 0) {
      char r[256];
      const int largo = std::snprintf(r, sizeof r,
                                      "{\"ts\":%u,\"src_ip\":\"%s\",\"dst_port\":%u,\"proto\":\"tcp\",\"tcp_flags\":2,"
                                      "\"pkt_size\":60,\"ttl\":64,\"iface\":\"eth0\"}",
                                      1'700'000'000u + n, ip_de(n).c_str(), 1 + n % 1024);
      if (l.cuerpo.size() + static_cast<std::size_t>(largo) + 2 > kLote) break;
      if (l.eventos) l.cuerpo += ',';
      l.cuerpo.append(r, static_cast<std::size_t>(largo));
      ++l.eventos;
      ++n;
      --eventos;
    }
    l.cuerpo.push_back(']');
    lotes.push_back(std::move(l));
  }
  return lotes;
}

class Conexion {
 public:
  Conexion(std::uint16_t puerto, const std::string& origen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, origen.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    sockaddr_in destino{};
    destino.sin_family = AF_INET;
    destino.sin_port = htons(puerto);
    ::inet_pton(AF_INET, "127.0.0.1", &destino.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0)
      throw std::runtime_error("connect");
    int uno = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  }
  ~Conexion() { ::close(fd_); }

  // POSTs the batch and gives the reply body.
  std::string post(const std::string& ruta, const std::string& cuerpo) {
    std::string cabeza = "POST " + ruta + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
                         "content-length: " + std::to_string(cuerpo.size()) + "\r\n\r\n";
    enviar(cabeza);
    enviar(cuerpo);
    std::string r;
    char buf[65536];
    for (;;) {
      const auto fin_cabeza = r.find("\r\n\r\n");
      if (fin_cabeza != std::string::npos) {
        std::size_t largo = 0;
        const auto cl = r.find("ontent-length: ");
        if (cl != std::string::npos && cl < fin_cabeza) largo = std::strtoul(r.c_str() + cl + 15, nullptr, 10);
        if (r.size() >= fin_cabeza + 4 + largo) {
          if (r.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("reply: " + r.substr(0, 200));
          return r.substr(fin_cabeza + 4, largo);
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      r.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void enviar(const std::string& s) {
    std::size_t hecho = 0;
    while (hecho < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + hecho, s.size() - hecho, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      hecho += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "uso: %s PUERTO RUTA EVENTOS [CONEXIONES] [DESDE]\n", argv[0]);
    return 2;
  }
  const auto puerto = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string ruta = argv[2];
  const std::size_t eventos = std::strtoull(argv[3], nullptr, 10);
  const int conexiones = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const auto desde = static_cast<std::uint32_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0);

  const std::vector<Lote> lotes = preparar(eventos, desde);
  std::atomic<std::size_t> siguiente{0}, folded{0};
  std::atomic<bool> fallo{false};
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<std::thread> hilos;
  for (int h = 0; h < conexiones; ++h) {
    hilos.emplace_back([&, h] {
      try {
        int usadas = 0, origen = 0;
        std::unique_ptr<Conexion> c;
        for (;;) {
          const std::size_t i = siguiente++;
          if (i >= lotes.size()) break;
          if (!c || usadas == 20) {
            ++origen;
            // A run of its own addresses: a service measured twice has spent the first run's tokens.
            c = std::make_unique<Conexion>(puerto, "127." + std::to_string(200 + h) + "." +
                                                       std::to_string((::getpid() % 200 + origen / 250) % 250) + "." +
                                                       std::to_string(1 + origen % 250));
            usadas = 0;
          }
          ++usadas;
          const std::string r = c->post(ruta, lotes[i].cuerpo);
          const std::string esperado = "\"recibidos\":" + std::to_string(lotes[i].eventos);
          // The peer (a plain HTTP server) does not count; the service must.
          if (r.find("recibidos") != std::string::npos && r.find(esperado) == std::string::npos)
            throw std::runtime_error("unexpected reply: " + r);
          folded += lotes[i].eventos;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fallo = true;
      }
    });
  }
  for (auto& t : hilos) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  double bytes = 0;
  for (const auto& l : lotes) bytes += static_cast<double>(l.cuerpo.size());
  std::printf("%zu events in %zu batches of at most %zu bytes, %d connection(s): %.3f s, %.0f events/s, %.1f MB/s\n",
              folded.load(), lotes.size(), kLote, conexiones, s, static_cast<double>(folded) / s, bytes / s / 1e6);
  return fallo ? 1 : 0;
}
