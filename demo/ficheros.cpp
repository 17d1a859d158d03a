/*
 * Writes the start-up files for each node: a decision memory built from a fixed set of sample
 * cases, and a checksum list. memoria_sellada lays records along past block heights and seals each
 * with a SHA-256 of its own JSON plus a derived transaction id. escribir creates each node's
 * folder and writes both files, stopping at the first failure.
 */
#include "ficheros.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "marco/hash.hpp"
#include "plan.hpp"

namespace demo::ficheros {

namespace {

using ojson = nlohmann::ordered_json;

struct Caso {
  const char* observacion;
  const char* herramienta;  // nullptr: no tool
  const char* razon;
  bool ejecutada;
};

// Five sample decisions, rotated through the records; ejecutada says whether the tool was run.
const Caso kCasos[] = {
    {"amenazas: 14 IPs, 3 barridos, 410 sondeos, 410 eventos | swarm: 3 vivos, 0 mudos | resonancia: score=0.81, "
     "desfase=0s, mempool=1320, zk_up=1",
     "bloquear_barridos", "3 IPs haciendo barrido de puertos", false},
    {"amenazas: 9 IPs, 1 barridos, 122 sondeos, 122 eventos | swarm: 2 vivos, 1 mudos | resonancia: score=0.77, "
     "desfase=0s, mempool=980, zk_up=1",
     "alertar_workers_caidos", "1 worker(s) sin reportar en 3x su intervalo", true},
    {"amenazas: 11 IPs, 2 barridos, 233 sondeos, 233 eventos | swarm: 3 vivos, 0 mudos | resonancia: score=0.79, "
     "desfase=0s, mempool=1150, zk_up=1",
     nullptr, "todo dentro de parametros", false},
    {"amenazas: 12 IPs, 2 barridos, 301 sondeos, 301 eventos | swarm: 3 vivos, 0 mudos | resonancia: score=0.41, "
     "desfase=0s, mempool=7210, zk_up=1",
     "escalar_nodos", "mempool congestionado: 7210 transacciones", false},
    {"amenazas: 0 IPs, 0 barridos, 0 sondeos, 0 eventos | swarm: 2 vivos, 0 mudos | resonancia: score=0.70, "
     "desfase=9999s, mempool=870, zk_up=1",
     "revisar_flujo", "el flujo de eventos lleva mas de 10 min parado", true},
};

bool volcar(const std::filesystem::path& ruta, const std::string& texto) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << texto;
  f.flush();
  // True only if the stream is still good after the flush, so failures to open and to write both
  // give false.
  return static_cast<bool>(f);
}

}  // namespace

std::string memoria_sellada(const std::string& nodo, std::uint64_t altura) {
  ojson lista = ojson::array();
  const std::int64_t ahora = static_cast<std::int64_t>(std::time(nullptr));
  // The rotation starts at the hash of the node name, so nodes get different sequences; std::hash
  // is implementation-defined, so the order may differ between builds.
  std::size_t k = std::hash<std::string>{}(nodo);
  // Heights altura-1400, altura-1388 and so on up to altura-8: 117 records, one every 12 blocks.
  for (std::uint64_t h = altura - 1400; h <= altura; h += 12, ++k) {
    const Caso& c = kCasos[k % std::size(kCasos)];
    // About six seconds a block.
    const std::int64_t momento = ahora - static_cast<std::int64_t>(altura - h) * 6;
    // The oldest record, 1400 blocks back, is dated 8400 s before now.
    ojson d = {{"altura", h},
               {"momento", momento},
               {"observacion", c.observacion},
               {"herramienta", c.herramienta ? ojson(c.herramienta) : ojson(nullptr)},
               {"razon", c.razon},
               {"ejecutada", c.ejecutada}};
    // The seal: SHA-256 of the decision as written above; its anchoring transaction.
    d["hash"] = marco::sha256_hex(d.dump());
    // The txid depends only on node and height, so it is the same on every run.
    d["txid"] = marco::sha256_hex("txid-" + nodo + "-" + std::to_string(h));
    lista.push_back(std::move(d));
  }
  return lista.dump();
}

std::string sumas_publicadas() {
  std::string s;
  for (const char* nombre : {"kovra-node-v1.4.2-linux-amd64", "kovra-node-v1.4.2-linux-arm64"})
    s += marco::sha256_hex(std::string("demo:") + nombre) + "  " + nombre + "\n";
  return s;
}

bool escribir(const std::string& dir) {
  for (const auto& n : kNodos) {
    const std::filesystem::path carpeta = std::filesystem::path(dir) / n.nombre;
    std::error_code ec;
    std::filesystem::create_directories(carpeta, ec);
    // A failure leaves the folders and files already written for earlier nodes in place.
    if (ec) return false;
    if (!volcar(carpeta / "mirel_memoria.json", memoria_sellada(n.nombre, kAlturaInicial)) ||
        !volcar(carpeta / "SHA256SUMS", sumas_publicadas()))
      return false;
  }
  return true;
}

}  // namespace demo::ficheros
