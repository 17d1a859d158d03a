/*
 * Tests the mining API layer in two halves. The first half checks pure functions: parsing of
 * compact bits strings, reading a JSON body into a header and search settings with defaults, wraps
 * and clamps, and the JSON shape of the reply. The second half checks the running service's
 * /minero endpoints. It recomputes each expected find outside the miner by hashing candidates with
 * SHA3-256 and compares the nonce, the attempt count and the byte-reversed hash. A last test
 * samples /proc thread priorities while four searches compete.
 */
#include "minero/minero_api.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"

namespace minero_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using minero::Bytes32;

// Sixty-four hex zeros, the default for both hash_previo and merkle_root.
const std::string kCeros(64, '0');

TEST(Bits, HexReading) {
  // Accepted are hex digits in either case, one optional leading '+', and leading zeros beyond
  // eight digits ("00000001d00ffff" has 15). Rejected are "0x", values above 32 bits ("123456789"
  // needs 33), empty input, a lone or doubled '+', a minus sign, leading spaces and non-hex
  // digits.
  const std::pair<const char*, std::optional<std::uint32_t>> casos[] = {
      {"1d00ffff", 0x1d00ffff}, {"1D00FFFF", 0x1d00ffff}, {"+1d00ffff", 0x1d00ffff},
      {"ffffffff", 0xffffffff}, {"0", 0},                  {"00000001d00ffff", 0x1d00ffff},
      {"0x1d00ffff", {}},       {"123456789", {}},         {"", {}},
      {"+", {}},                {"-1", {}},                {" 1d00ffff", {}},
      {"1d00fffg", {}},         {"++1", {}},
  };
  // Each failure prints the input string that produced it.
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(leer_bits(texto), esperado) << texto;
}

// One key of the request against its default, through leer_peticion.
PeticionMinar leer(const std::string& cuerpo) {
  // The request time 0x1'0000'0007 and the default thread count 6 are passed in, so the tests can
  // tell the time's low 32 bits (7) and the thread default apart from the fixed defaults.
  return leer_peticion(json::parse(cuerpo), 0x1'0000'0007LL, 6);
}

TEST(Peticion, DefaultsForAnythingButAnObject) {
  // The last body is an array that holds an object, and it still gets every default: only a
  // top-level object is read.
  for (const char* cuerpo : {"{}", "[]", "\"x\"", "5", "null", R"([{"hilos":1}])"}) {
    const PeticionMinar p = leer(cuerpo);
    EXPECT_EQ(p.cabecera.version, 1) << cuerpo;
    EXPECT_EQ(p.cabecera.hash_previo, kCeros);
    EXPECT_EQ(p.cabecera.merkle_root, kCeros);
    EXPECT_EQ(p.cabecera.tiempo, 7u);  // the request's time, low 32 bits
    EXPECT_EQ(p.cabecera.bits, 0x1d00ffffu);
    EXPECT_EQ(p.cabecera.nonce, 0u);
    EXPECT_EQ(p.karma_score, 0);
    EXPECT_EQ(p.nuvel_quemado, 0u);
    EXPECT_EQ(p.edad_bloques, 0u);
    // This default is the third argument of leer_peticion, not a constant.
    EXPECT_EQ(p.hilos, 6u);
    EXPECT_EQ(p.limite_s, 30u);
  }
}

// Each case names one field and widens it to int64, so every field can share one table.
TEST(Peticion, ReadingRules) {
  struct Caso {
    std::string cuerpo;
    std::function<std::int64_t(const PeticionMinar&)> campo;
    std::int64_t esperado;
  };
  auto version = [](const PeticionMinar& p) -> std::int64_t { return p.cabecera.version; };
  auto tiempo = [](const PeticionMinar& p) -> std::int64_t { return p.cabecera.tiempo; };
  auto bits = [](const PeticionMinar& p) -> std::int64_t { return p.cabecera.bits; };
  auto karma = [](const PeticionMinar& p) -> std::int64_t { return p.karma_score; };
  // nuvel_quemado is unsigned 64-bit, so its maximum shows here as -1.
  auto nuvel = [](const PeticionMinar& p) -> std::int64_t { return static_cast<std::int64_t>(p.nuvel_quemado); };
  auto edad = [](const PeticionMinar& p) -> std::int64_t { return p.edad_bloques; };
  auto hilos = [](const PeticionMinar& p) -> std::int64_t { return p.hilos; };
  auto limite = [](const PeticionMinar& p) -> std::int64_t { return p.limite_s; };
  // Integer fields keep their low 32 bits: version 4294967297 gives 1, and INT64_MIN gives 0. A
  // karma of -5 gives 0, yet 4294967295 wraps to -1. hilos is clamped to 1..64 and limite_s to at
  // most 300, with 0 kept. Floats, strings, negative times and unsigned versions above int64 fall
  // back to their defaults.
  const Caso casos[] = {
      {R"({"version":4294967297})", version, 1},
      {R"({"version":-1})", version, -1},  // 0xFFFFFFFF in the header
      {R"({"version":-9223372036854775808})", version, 0},
      {R"({"version":9223372036854775807})", version, -1},
      {R"({"version":9223372036854775808})", version, 1},  // above i64: default
      {R"({"version":2.0})", version, 1},
      {R"({"version":"3"})", version, 1},
      {R"({"tiempo":4294967301})", tiempo, 5},
      {R"({"tiempo":-1})", tiempo, 7},
      {R"({"tiempo":1e3})", tiempo, 7},
      {R"({"bits":"1d00ffff"})", bits, 0x1d00ffff},
      {R"({"bits":"+207FFFFF"})", bits, 0x207fffff},
      {R"({"bits":486604799})", bits, 0x1d00ffff},
      {R"({"bits":"0x2000ffff"})", bits, 0x1d00ffff},
      {R"({"bits":"123456789"})", bits, 0x1d00ffff},
      {R"({"karma_score":20000})", karma, 20000},
      {R"({"karma_score":-5})", karma, 0},
      {R"({"karma_score":-0})", karma, 0},
      {R"({"karma_score":2147483648})", karma, std::numeric_limits<std::int32_t>::min()},
      {R"({"karma_score":4294967295})", karma, -1},
      {R"({"karma_score":4294967296})", karma, 0},
      {R"({"karma_score":18446744073709551615})", karma, -1},
      {R"({"karma_score":18446744073709551616})", karma, 0},  // beyond 64 bits: default
      {R"({"karma_score":10.0})", karma, 0},
      {R"({"nuvel_quemado":18446744073709551615})", nuvel, -1},
      {R"({"nuvel_quemado":-1})", nuvel, 0},
      {R"({"edad_bloques":4294967297})", edad, 1},
      {R"({"hilos":0})", hilos, 1},
      {R"({"hilos":1000})", hilos, 64},
      {R"({"hilos":18446744073709551615})", hilos, 64},
      {R"({"hilos":-1})", hilos, 6},
      {R"({"hilos":2.0})", hilos, 6},
      {R"({"limite_s":0})", limite, 0},
      {R"({"limite_s":100000})", limite, 300},
      {R"({"limite_s":1e2})", limite, 30},
      {R"({"limite_s":7,"limite_s":9})", limite, 9},  // the last of a repeated key
  };
  for (const auto& c : casos) EXPECT_EQ(c.campo(leer(c.cuerpo)), c.esperado) << c.cuerpo;

  // hash_previo is taken verbatim even when it is not 64 hex digits, while a non-string
  // merkle_root falls back to zeros.
  const PeticionMinar p = leer(R"({"hash_previo":"abc","merkle_root":5})");
  EXPECT_EQ(p.cabecera.hash_previo, "abc");
  EXPECT_EQ(p.cabecera.merkle_root, kCeros);
}

TEST(Respuesta, NoFind) {
  // Keys come out in alphabetical order. The no-find reply has only the error, ok and the
  // suggestion.
  EXPECT_EQ(marco::json::escribir(respuesta(std::nullopt)),
            R"({"error":"sin solucion en el tiempo dado","ok":false,"sugerencia":"subir limite_s, aflojar bits o aumentar karma_score"})");
  // In field order this is nonce 216 (2 × 108), the hash, intentos 2, segundos 0.5 and
  // hashes_por_s 4.0. The rate keeps its ".0" in the JSON text.
  minero::Hallazgo h{216, std::string(64, 'a'), 2, 0.5, 4.0};
  EXPECT_EQ(marco::json::escribir(respuesta(h)),
            R"({"hash":")" + std::string(64, 'a') +
                R"(","hashes_por_s":4.0,"intentos":2,"nonce":216,"ok":true,"segundos":0.5,"siguiente":"enviar el bloque con submitblock","talvek_nonce":true})");
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

class MineroServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

// The info body is a fixed document, compared byte for byte.
TEST_F(MineroServicio, InfoAndRefusals) {
  apoyo::Servicio s;
  auto r = apoyo::get(s.puerto(), "/minero/info");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cabecera("content-type"), "application/json");
  EXPECT_EQ(r.cuerpo,
            R"j({"algoritmo":"Proof of Karma","aviso":"los bloques actuales llevan nonce=0, es decir NADIE busco; por eso no pasan la validacion PoK","hash":"SHA3-256( SHA3-256(cabecera 80B) || commitment )","nodo_rpc":"http://127.0.0.1:9","objetivo_efectivo":{"hellish_o_score_negativo":"objetivo / 2 (mas dificil)","hybrid_soul":"bloqueado","normal":"objetivo * (1 + karma_score/20000), tope 1,5x"},"por_que_nonce_108":"reduce el espacio de busqueda a 1/108: probar nonces que no lo cumplen es tiempo tirado","restriccion_nonce":"multiplo de 108 (IsTalvekNonce)"})j");
  // apoyo::pedir sends no JSON content type, so the body is refused with 415 before it is parsed.
  EXPECT_EQ(apoyo::pedir(s.puerto(), "POST", "/minero/minar", "{}").estado, 415);
  // A truncated JSON body gives 400.
  EXPECT_EQ(apoyo::post_json(s.puerto(), "/minero/minar", "{\"hilos\":").estado, 400);
  r = apoyo::get(s.puerto(), "/minero/minar");
  // GET on the mining endpoint gives 405 and names POST in Allow.
  EXPECT_EQ(r.estado, 405);
  EXPECT_EQ(r.cabecera("allow"), "POST");
  // With limite_s 0 the search ends at once and the reply is the no-find object.
  EXPECT_EQ(apoyo::post_json(s.puerto(), "/minero/minar", R"({"limite_s":0})").cuerpo,
            R"({"error":"sin solucion en el tiempo dado","ok":false,"sugerencia":"subir limite_s, aflojar bits o aumentar karma_score"})");
}

// Computes the PoK hash H without the miner's own hashing: SHA3-256 of the 80-byte header with
// this nonce, then SHA3-256 of that digest followed by the 16-byte commitment.
Bytes32 hash_pok(const minero::Cabecera& c, std::uint32_t nonce, const std::array<std::uint8_t, 16>& comp) {
  const auto b = minero::serializar(c, nonce);
  const auto h1 = marco::sha3_256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  std::string m(reinterpret_cast<const char*>(h1.data()), h1.size());
  m.append(reinterpret_cast<const char*>(comp.data()), comp.size());
  return marco::sha3_256(m);
}

TEST_F(MineroServicio, FindsAreVerifiedIndependently) {
  apoyo::Servicio s;
  struct Caso {
    std::string cuerpo;
    minero::Cabecera cabecera;  // as the request must be read
    std::int32_t karma;
    std::uint64_t nuvel;
    std::uint32_t edad;
  };
  const std::string previo = "00000000000000000000000000000000000000000000000000000000000000" "01";
  // The first case covers a signed version, a short mixed-case merkle root, a '+' in bits and edad
  // wrapping to 1. The second sets hilos 0, which is clamped to one thread, and karma 4294967295,
  // which is read as -1.
  const Caso casos[] = {
      {R"({"version":-1,"hash_previo":")" + previo +
           R"(","merkle_root":"ABCDEF","tiempo":1700000000,"bits":"+2000FFFF","karma_score":20000,"nuvel_quemado":123,"edad_bloques":4294967297,"hilos":1,"limite_s":60})",
       {-1, previo, "ABCDEF", 1700000000, 0x2000ffff, 0}, 20000, 123, 1},
      {R"({"version":4294967297,"tiempo":5,"bits":"2000ffff","karma_score":4294967295,"hilos":0,"limite_s":60})",
       {1, kCeros, kCeros, 5, 0x2000ffff, 0}, -1, 0, 0},
  };
  for (const auto& c : casos) {
    // One thread: the find and the count are those of walking 0, 108, 216, ... one at a time.
    const auto comp = minero::compromiso(c.karma, c.nuvel, c.edad);
    // The target comes from bits and is then scaled by the case's karma, as the service must do.
    const Bytes32 objetivo = minero::objetivo_efectivo(minero::objetivo_desde_bits(c.cabecera.bits), c.karma);
    std::uint64_t k = 0;
    while (!minero::pasa(hash_pok(c.cabecera, static_cast<std::uint32_t>(108 * k), comp), objetivo)) ++k;
    Bytes32 invertido = hash_pok(c.cabecera, static_cast<std::uint32_t>(108 * k), comp);
    // The reply shows H with its bytes reversed.
    std::reverse(invertido.begin(), invertido.end());

    auto r = apoyo::post_json(s.puerto(), "/minero/minar", c.cuerpo);
    ASSERT_EQ(r.estado, 200);
    const json j = r.json();
    EXPECT_EQ(j["ok"], true) << r.cuerpo;
    // intentos counts only the candidates before the find. A find at nonce 0 therefore reports 0
    // attempts.
    EXPECT_EQ(j["nonce"], 108 * k) << c.cuerpo;
    EXPECT_EQ(j["intentos"], k);
    EXPECT_EQ(j["hash"], marco::hex(invertido));
    EXPECT_EQ(j["talvek_nonce"], true);
    EXPECT_EQ(j["siguiente"], "enviar el bloque con submitblock");
    // Timing values vary between runs, so only their JSON type is checked.
    EXPECT_TRUE(j["segundos"].is_number_float());
    EXPECT_TRUE(j["hashes_por_s"].is_number_float());
  }

  // Several threads: any valid find.
  auto r = apoyo::post_json(s.puerto(), "/minero/minar", R"({"tiempo":9,"bits":"1f7fffff","hilos":5,"limite_s":120})");
  const json j = r.json();
  ASSERT_EQ(j["ok"], true) << r.cuerpo;
  const std::uint32_t nonce = j["nonce"];
  EXPECT_EQ(nonce % 108, 0u);
  // Only tiempo and bits were sent, so every other header field has its default. Karma 0 leaves
  // the bits target unchanged.
  const minero::Cabecera cab{1, kCeros, kCeros, 9, 0x1f7fffff, 0};
  const Bytes32 h = hash_pok(cab, nonce, minero::compromiso(0, 0, 0));
  EXPECT_TRUE(minero::pasa(h, minero::objetivo_desde_bits(0x1f7fffff)));
  Bytes32 invertido = h;
  std::reverse(invertido.begin(), invertido.end());
  EXPECT_EQ(j["hash"], marco::hex(invertido));
}

// Nice value and scheduling policy of every thread of `pid`.
struct Hebra {
  int nice = 0;
  int politica = 0;
};
// Returns an empty vector when the task directory cannot be opened, for example after the process
// has exited.
std::vector<Hebra> hebras(pid_t pid) {
  std::vector<Hebra> v;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return v;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/stat");
    std::string linea;
    if (!std::getline(f, linea)) continue;  // the thread ended meanwhile
    // The command name in parentheses may contain spaces, so parsing starts two characters after
    // the last ')'. Token 0 of the rest is field 3, so field n sits at index n−3: 19→16 and 41→38.
    std::istringstream campos(linea.substr(linea.rfind(')') + 2));
    std::vector<std::string> c{std::istream_iterator<std::string>(campos), {}};
    // Lines too short to reach the policy field are skipped.
    if (c.size() < 39) continue;
    v.push_back({std::stoi(c[16]), std::stoi(c[38])});  // fields 19 (nice) and 41 (policy)
  }
  ::closedir(d);
  return v;
}

TEST_F(MineroServicio, SearchesRunLowAndAtMostTwoAtOnce) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  const auto pid = s.proceso().pid();
  // A zero target never passes: each search runs its whole 2 s.
  const std::string cuerpo = R"({"bits":"21000000","hilos":3,"limite_s":2})";
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<std::future<std::chrono::steady_clock::duration>> busquedas;
  // The four searches are started 50 ms apart, so they reach the service in a known order.
  for (int i = 0; i < 4; ++i) {
    busquedas.push_back(std::async(std::launch::async, [p, &cuerpo, inicio] {
      auto r = apoyo::post_json(p, "/minero/minar", cuerpo);
      EXPECT_EQ(r.json()["ok"], false);
      // Each future returns its finish time measured from the shared start.
      return std::chrono::steady_clock::now() - inicio;
    }));
    std::this_thread::sleep_for(50ms);
  }
  std::size_t max_bajas = 0;
  bool normales = true;
  // 25 samples 60 ms apart span about 1.5 s, inside the first two searches' 2 s run.
  for (int i = 0; i < 25; ++i) {
    std::size_t bajas = 0;
    for (const auto& h : hebras(pid)) {
      // A search thread counts only when it has both nice 19 and SCHED_IDLE.
      if (h.nice == 19 && h.politica == SCHED_IDLE)
        ++bajas;
      else if (h.nice != 19)  // nice 19 alone: a search thread caught between its two calls
        normales = normales && h.nice == 0;
    }
    max_bajas = std::max(max_bajas, bajas);
    EXPECT_EQ(apoyo::get(p, "/peers").estado, 200);  // requests are still served
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(normales) << "request threads must keep the normal priority";
  EXPECT_GE(max_bajas, 1u);
  // Three threads per search and two searches at once give at most 6 such threads.
  EXPECT_LE(max_bajas, 6u) << "two searches of three threads at most";

  std::vector<std::chrono::steady_clock::duration> fin;
  for (auto& b : busquedas) fin.push_back(b.get());
  std::sort(fin.begin(), fin.end());
  // The last two could start only when a slot came back, and then ran their own 2 s.
  EXPECT_GE(fin[0], 2s);
  // The 1.5 s margin sits 500 ms under a full 2 s run.
  EXPECT_GE(fin[2], fin[0] + 1500ms);
  EXPECT_GE(fin[3], fin[0] + 1500ms);
}

}  // namespace
}  // namespace minero_api
