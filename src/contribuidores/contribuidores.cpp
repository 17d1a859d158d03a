#include "contribuidores/contribuidores.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "marco/ascii.hpp"
#include "marco/fichero.hpp"
#include "marco/json.hpp"
#include "marco/orden.hpp"

namespace contribuidores {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// Byte length of the Unicode white space character starting at s[i], 0 when there is none.
// The text is valid UTF-8.
std::size_t espacio_en(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;     // U+1680
  if (c == 0xe2 && b(1) == 0x80) {
    const unsigned d = b(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The first `n` whitespace-separated tokens of a line (fewer when the line has fewer).
std::vector<std::string_view> fichas(std::string_view linea, std::size_t n) {
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i < linea.size() && r.size() < n) {
    if (std::size_t e = espacio_en(linea, i)) {
      i += e;
      continue;
    }
    const std::size_t inicio = i;
    while (i < linea.size() && espacio_en(linea, i) == 0) ++i;
    r.push_back(linea.substr(inicio, i - inicio));
  }
  return r;
}

json nombres(const Binarios& binarios) {
  json r = json::array();
  for (const auto& [nombre, hash] : binarios) r.push_back(nombre);
  return r;
}

json rechazo(std::string_view error) { return json{{"error", error}, {"ok", false}}; }

// Best effort: a missing or read-only list is ignored.
void escribir_lista(const std::string& ruta, std::string_view texto) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  while (::write(fd, texto.data(), texto.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

Tarea<marco::Resultado<int>> iptables_en(std::optional<std::string> ruta, std::vector<std::string> argv) {
  if (!ruta) co_return marco::Fallo{"no se pudo ejecutar iptables: no encontrado"};
  argv[0] = std::move(*ruta);
  co_return co_await marco::ejecutar(std::move(argv), std::chrono::seconds(10));
}

// Every request starts here: expired registrations go, and so do their rules. The rules are
// deleted before `edicion` is released, so no renewal can find a rule about to disappear.
Tarea<void> purgar_y_cerrar(Contribuidores& c) {
  auto edicion = co_await c.edicion.bloquear();
  std::vector<std::string> caducadas = co_await c.limpiar(c.reloj->ahora());
  co_await quitar_reglas(c.cortafuegos, std::move(caducadas));
}

}  // namespace

marco::Resultado<Peticion> leer_peticion(const marco::json::Documento& doc) {
  Peticion p;
  marco::json::LectorRegistro l(doc.valor, doc, "struct Peticion", {"binario", "sha256"});
  l.campo(0, p.binario).campo(1, p.sha256);
  if (auto e = l.fin()) return marco::Fallo{e->texto()};
  return p;
}

Binarios leer_sumas(std::string_view texto) {
  Binarios b;
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find('\n', inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    std::string_view linea = texto.substr(inicio, fin - inicio);
    if (linea.ends_with('\r')) linea.remove_suffix(1);
    const auto f = fichas(linea, 2);
    if (f.size() == 2) b[std::string(f[1])] = marco::en_minusculas(f[0]);
    inicio = fin + 1;
  }
  return b;
}

Binarios cargar_sumas(const std::string& ruta) {
  const auto texto = marco::leer_fichero(ruta);
  if (!texto || marco::fallo_utf8(*texto)) return {};
  return leer_sumas(*texto);
}

std::string linea_carga(std::size_t publicados) {
  return "\n[contrib] " + std::to_string(publicados) + " binarios publicados cargados";
}

Cortafuegos cortafuegos_del_sistema(std::optional<std::string> iptables) {
  return Cortafuegos{[iptables](std::vector<std::string> argv) { return iptables_en(iptables, std::move(argv)); },
                     "/proc/net/xt_recent/P2P"};
}

std::string linea_sin_iptables() {
  return "[contrib] iptables no encontrado: las altas se guardan sin abrir el puerto P2P";
}

bool ip_aceptable(std::string_view ip) {
  for (char ch : ip) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '.' ||
                    ch == ':';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> orden_regla(std::string_view accion, std::string_view ip) {
  std::vector<std::string> a{"iptables", std::string(accion), "INPUT"};
  if (accion == "-I") a.emplace_back("1");
  for (std::string_view s : {std::string_view("-s"), ip, std::string_view("-p"), std::string_view("tcp"),
                             std::string_view("--dport"), kPuertoP2P, std::string_view("-j"), std::string_view("ACCEPT")})
    a.emplace_back(s);
  return a;
}

Tarea<void> quitar_reglas(const Cortafuegos& cf, std::vector<std::string> ips) {
  for (const auto& ip : ips) {
    if (!ip_aceptable(ip)) continue;
    auto r = co_await cf.ejecutar(orden_regla("-D", ip));
    (void)r;  // a rule already gone is not a fault
  }
}

Tarea<bool> abrir(const Cortafuegos& cf, std::string ip) {
  if (!ip_aceptable(ip)) co_return false;
  // A renewal finds its rule still there: one rule per address, never a stack of copies.
  auto existe = co_await cf.ejecutar(orden_regla("-C", ip));
  if (!existe.ok() || *existe != 0) {
    auto insertada = co_await cf.ejecutar(orden_regla("-I", ip));
    if (!insertada.ok() || *insertada != 0) co_return false;
  }
  escribir_lista(cf.lista_recientes, "-" + ip);
  co_return true;
}

Contribuidores::Contribuidores(Binarios binarios, std::string semilla_, Cortafuegos cf,
                               std::shared_ptr<marco::Reloj> reloj_)
    : binarios_validos(std::move(binarios)),
      semilla(std::move(semilla_)),
      cortafuegos(std::move(cf)),
      reloj(std::move(reloj_)) {}

Tarea<std::vector<std::string>> Contribuidores::limpiar(std::int64_t ahora) {
  auto a = co_await altas.bloquear();
  co_return purgar(*a, ahora);
}

std::vector<std::string> purgar(Altas& altas, std::int64_t ahora) {
  std::vector<std::string> ips;
  for (auto it = altas.begin(); it != altas.end();) {
    if (it->second.expira < ahora) {
      ips.push_back(it->first);
      it = altas.erase(it);
    } else {
      ++it;
    }
  }
  return ips;
}

std::optional<Alta> registrar(Altas& altas, const std::string& ip, const std::string& binario, std::int64_t ahora) {
  const auto previa = altas.find(ip);
  if (previa == altas.end() && altas.size() >= kLimiteAltas) return std::nullopt;
  Alta a{ip, ahora, ahora + kValidez, binario, 0};
  if (previa != altas.end()) a.renovaciones = previa->second.renovaciones + 1;
  altas[ip] = a;
  return a;
}

std::optional<json> rechazo_hash(const Binarios& binarios, const Peticion& p) {
  const auto it = binarios.find(p.binario);
  if (it == binarios.end()) {
    json r = rechazo("binario desconocido");
    r["publicados"] = nombres(binarios);
    return r;
  }
  const std::string recibido = marco::en_minusculas(p.sha256);
  if (recibido == it->second) return std::nullopt;
  json r = rechazo("el hash no coincide con el binario publicado");
  r["esperado"] = it->second;
  r["recibido"] = recibido;
  r["ayuda"] = "descarga el binario oficial y verifica con 'sha256sum -c SHA256SUMS'";
  return r;
}

json respuesta_alta(const Alta& a, bool regla_aplicada, std::string_view semilla) {
  return json{
      {"binario", a.binario},
      {"expira_en_horas", kValidez / 3600},
      {"ip", a.ip},
      {"nota", "el alta caduca en 24 h; vuelve a llamar a este endpoint para renovarla"},
      {"ok", true},
      {"regla_aplicada", regla_aplicada},
      {"renovaciones", a.renovaciones},
      {"siguiente", "arranca tu nodo: ./velmora-node -datadir=~/.velmorachain -addnode=" + std::string(semilla) + ":" +
                        std::string(kPuertoP2P) + " -printtoconsole"},
  };
}

json documento_estado(const Altas& altas, const Binarios& binarios, std::string_view semilla) {
  const std::string descargas = "http://" + std::string(semilla) + ":8420/";
  json lista = json::array();
  for (const auto& [ip, a] : altas)
    lista.push_back({{"binario", a.binario},
                     {"concedida", a.concedida},
                     {"expira", a.expira},
                     {"ip", a.ip},
                     {"renovaciones", a.renovaciones}});
  return json{
      {"altas", std::move(lista)},
      {"altas_activas", altas.size()},
      {"binarios_validos", nombres(binarios)},
      {"como_funciona", "envia el SHA-256 del binario oficial que vas a ejecutar y se te abre el P2P durante 24 h"},
      {"descargas", descargas},
      {"ejemplo",
       {{"paso_1", "curl -O " + descargas + "velmora-node-x86_64"},
        {"paso_2", "curl -O " + descargas + "SHA256SUMS"},
        {"paso_3", "sha256sum -c SHA256SUMS"},
        {"paso_4",
         "curl -X POST http://<host>:8151/contribuidor/alta -H 'Content-Type: application/json' -d "
         "'{\"binario\":\"velmora-node-x86_64\",\"sha256\":\"<el tuyo>\"}'"}}},
      {"limite", kLimiteAltas},
      {"por_que",
       "el puerto P2P tiene rate-limit contra inundacion; probar que ejecutas el binario publicado distingue a un nodo "
       "nuevo de un escaneo"},
      {"programa", "Contribuidores de VelmoraChain"},
      {"validez_horas", kValidez / 3600},
  };
}

Tarea<Respuesta> alta(Contribuidores& c, std::string ip, Peticion p) {
  co_await purgar_y_cerrar(c);
  if (auto r = rechazo_hash(c.binarios_validos, p)) co_return marco::responder_json(*r);
  std::optional<Alta> a;
  {
    auto altas = co_await c.altas.bloquear();
    a = registrar(*altas, ip, p.binario, c.reloj->ahora());
  }
  if (!a) co_return marco::responder_json(rechazo("limite de altas alcanzado; reintenta mas tarde"));
  // Stored before the firewall is touched: the registration stands even when the rule fails.
  bool aplicada = false;
  {
    auto edicion = co_await c.edicion.bloquear();
    aplicada = co_await abrir(c.cortafuegos, ip);
  }
  co_return marco::responder_json(respuesta_alta(*a, aplicada, c.semilla));
}

Tarea<Respuesta> estado(Contribuidores& c) {
  co_await purgar_y_cerrar(c);
  auto altas = co_await c.altas.bloquear();
  co_return marco::responder_json(documento_estado(*altas, c.binarios_validos, c.semilla));
}

marco::Router router(std::shared_ptr<Contribuidores> c) {
  marco::Router r;
  r.get("/contribuidor/estado", [c](marco::Contexto&) { return estado(*c); });
  r.post_registro("/contribuidor/alta", marco::json::Forma::de_ruta(marco::json::Forma::registro({"binario", "sha256"})),
                  leer_peticion,
                  [c](marco::Contexto& ctx, Peticion p) { return alta(*c, ctx.peticion.cliente.ip(), std::move(p)); });
  return r;
}

}  // namespace contribuidores
