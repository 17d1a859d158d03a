/*
 * Checks leer_lote, which reads one XDP record, an array of records, or an array of positional
 * value arrays into a LecturaLote. Either malformado carries the parse error, or lote holds the
 * events, whose addresses are reached through lote.ip. kBueno is the one valid record, and con and
 * sin derive variants from it by changing, adding or dropping one key. The last test runs
 * leer_lote and leer_lote_referencia on crafted and randomly damaged texts and compares them with
 * iguales, so the two readers must stay interchangeable.
 */
#include "amenazas/lote_xdp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "marco/json.hpp"

namespace amenazas {
namespace {

// No value here contains a comma or a brace, and con and sin rely on that to find where a value
// ends.
const std::string kBueno =
    R"({"ts":1700000000,"src_ip":"203.0.113.7","dst_port":22,"proto":"tcp","tcp_flags":2,"pkt_size":60,"ttl":64,"iface":"eth0"})";

// Readings compared field by field.
bool iguales(const LecturaLote& a, const LecturaLote& b) {
  // Only malformado, the event count, and ts, address, dst_port, tcp_flags and ttl of each event
  // are compared; pkt_size, proto and iface are not.
  if (a.malformado != b.malformado || a.lote.eventos.size() != b.lote.eventos.size()) return false;
  for (std::size_t i = 0; i < a.lote.eventos.size(); ++i) {
    const auto &x = a.lote.eventos[i], &y = b.lote.eventos[i];
    // Addresses are compared as the text that each reading's own lote.ip returns.
    if (x.ts != y.ts || a.lote.ip(x) != b.lote.ip(y) || x.dst_port != y.dst_port || x.tcp_flags != y.tcp_flags ||
        x.ttl != y.ttl)
      return false;
  }
  return true;
}

// `"texto"`, built by appending (GCC 12 warns falsely on "literal" + std::string).
std::string comillas(const std::string& texto) {
  std::string r(1, '"');
  r += texto;
  r += '"';
  return r;
}

std::string corchetes(const std::string& texto) {
  std::string r(1, '[');
  r += texto;
  r += ']';
  return r;
}

// Replaces the value of clave in kBueno with valor, or appends the key before the closing brace
// when kBueno lacks it. The value starts clave.size() + 3 bytes after the match, past two quotes
// and the colon, and ends at the next comma or brace: con("ttl", "300") turns "ttl":64 into
// "ttl":300, and con("hmac", "\"abc\"") adds ,"hmac":"abc" at the end.
std::string con(const std::string& clave, const std::string& valor) {
  std::string r = kBueno;
  const auto i = r.find(comillas(clave) + ":");
  if (i == std::string::npos) return r.substr(0, r.size() - 1) + "," + comillas(clave) + ":" + valor + "}";
  const auto desde = i + clave.size() + 3;
  const auto hasta = r.find_first_of(",}", desde);
  return r.substr(0, desde) + valor + r.substr(hasta);
}

// Drops clave and its value; clave must be in kBueno. A key in the middle goes with the comma
// after it; the last key has none, so the comma before it goes instead: sin("iface") cuts
// ,"iface":"eth0" and closes the brace again.
std::string sin(const std::string& clave) {
  std::string r = kBueno;
  const auto i = r.find(comillas(clave) + ":");
  const auto hasta = r.find_first_of(",}", i);
  if (r[hasta] == ',') return r.substr(0, i) + r.substr(hasta + 1);
  return r.substr(0, i - 1) + "}";
}

TEST(LoteXdp, ReadsOneRecordOrABatch) {
  auto l = leer_lote(kBueno);
  ASSERT_FALSE(l.malformado);
  ASSERT_EQ(l.lote.eventos.size(), 1u);
  const auto& e = l.lote.eventos[0];
  EXPECT_EQ(e.ts, 1700000000u);
  EXPECT_EQ(l.lote.ip(e), "203.0.113.7");
  EXPECT_EQ(e.dst_port, 22);
  EXPECT_EQ(e.tcp_flags, 2);
  EXPECT_EQ(e.ttl, 64);

  // A batch of three objects; an hmac key next to the others still yields a record.
  l = leer_lote(corchetes(kBueno + "," + con("src_ip", "\"198.51.100.1\"") + "," + con("hmac", "\"abc\"")));
  ASSERT_EQ(l.lote.eventos.size(), 3u);
  EXPECT_EQ(l.lote.ip(l.lote.eventos[1]), "198.51.100.1");

  // A record may also be given as the array of its values in declared order.
  l = leer_lote(R"([[5,"10.0.0.1",80,"udp",16,1500,128,"eth1"],[6,"10.0.0.2",81,"udp",0,0,0,"lo","h"]])");
  // The second positional record carries a ninth value, its hmac, and still counts.
  ASSERT_EQ(l.lote.eventos.size(), 2u);
  EXPECT_EQ(l.lote.eventos[0].ttl, 128);
  EXPECT_EQ(l.lote.ip(l.lote.eventos[1]), "10.0.0.2");
}

TEST(LoteXdp, RecordRules) {
  struct Caso {
    std::string cuerpo;
    bool valido;
  };
  const Caso casos[] = {
      {kBueno, true},  // without hmac
      {con("hmac", "\"cualquiera\""), true},
      {con("extra", "{\"a\":[1,{\"b\":null}]}"), true},  // unknown keys, any shape, are ignored
      {con("ts", "18446744073709551615"), true},
      {con("dst_port", "65535"), true},
      {con("pkt_size", "4294967295"), true},
      {con("ttl", "-0"), true},  // reads as 0, as the frame's reader does
      {sin("src_ip"), false},
      {sin("ts"), false},
      {sin("iface"), false},
      {con("ttl", "300"), false},
      {con("ttl", "256"), false},
      {con("ts", "-1"), false},
      {con("ts", "18446744073709551616"), false},
      {con("dst_port", "65536"), false},
      {con("tcp_flags", "2.0"), false},
      {con("tcp_flags", "1e0"), false},
      {con("pkt_size", "4294967296"), false},
      {con("dst_port", "\"22\""), false},
      {con("src_ip", "7"), false},
      {con("src_ip", "null"), false},
      {con("hmac", "null"), false},
      {con("proto", "[\"tcp\"]"), false},
      {con("ts", "{}"), false},
      {kBueno.substr(0, kBueno.size() - 1) + ",\"ttl\":64}", false},  // a known key twice
      {"[]", false},
      {"{}", false},
      {"7", false},
      {"\"x\"", false},
      {"null", false},
      {"[7]", false},
      {"[[" + kBueno + "]]", false},
      {corchetes(kBueno + ",7"), false},
      {R"([[5,"10.0.0.1",80,"udp",16,1500,128]])", false},               // too few values
      {R"([[5,"10.0.0.1",80,"udp",16,1500,128,"e","h",1]])", false},     // too many
      {R"([[5,"10.0.0.1",80,"udp",16,1500,128,"e",null]])", false},      // hmac of the wrong type
  };
  // Every case is well-formed JSON, so malformado stays empty, and a rejected record shows only as
  // an empty event list.
  for (const auto& c : casos) {
    const auto l = leer_lote(c.cuerpo);
    EXPECT_FALSE(l.malformado) << c.cuerpo;
    EXPECT_EQ(!l.lote.eventos.empty(), c.valido) << c.cuerpo;
  }
}

TEST(LoteXdp, OneBadRecordEmptiesTheBatch) {
  // One record without src_ip between two good ones drops the whole batch, and the address table
  // is emptied with it.
  const auto l = leer_lote(corchetes(kBueno + "," + sin("src_ip") + "," + kBueno));
  EXPECT_FALSE(l.malformado);
  EXPECT_TRUE(l.lote.eventos.empty());
  EXPECT_TRUE(l.lote.ips.empty());
}

TEST(LoteXdp, MalformedTextIsDescribedAsTheFrameDoes) {
  const std::string casos[] = {
      "",
      "{",
      "[" + kBueno,
      kBueno + "x",
      "[1,]",
      "{\"ts\":01}",
      "\"\\ud800\"",
      "[\"\xff\"]",
      "[\"a\tb\"]",
      std::string(129, '[') + std::string(129, ']'),
  };
  // Each text must also fail in marco::json::parsear, and the batch reader must report that same
  // error string.
  for (const auto& c : casos) {
    const auto l = leer_lote(c);
    const auto frame = marco::json::parsear(c);
    ASSERT_FALSE(frame.ok()) << c;
    ASSERT_TRUE(l.malformado) << c;
    EXPECT_EQ(*l.malformado, frame.error()) << c;
    EXPECT_TRUE(l.lote.eventos.empty());
  }
  // 128 levels are fine; a byte-order mark is accepted like the frame's parser does.
  EXPECT_FALSE(leer_lote(std::string(128, '[') + std::string(128, ']')).malformado);
  EXPECT_EQ(leer_lote("\xEF\xBB\xBF" + kBueno).lote.eventos.size(), 1u);
}

// The fast reader and the reference must agree on everything: texts built from the pieces that
// parsers disagree on most, then random single-byte damage to valid batches.
TEST(LoteXdp, FastReaderAgreesWithTheReference) {
  const std::string piezas[] = {
      "-0", "0", "01", "1.", "1e400", "-1e400", "1e-400", "-1e-400", "2.5", "18446744073709551616", "-9223372036854775809", "1E2", "\"\\u0000\"",
      "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\\ud800x\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"",
      "\"\\/\"", "\"\\x\"", "true", "nul", "[]", "{}", comillas(std::string(5000, 'a')),
      comillas(std::string(3000, 'a') + "\\n" + std::string(3000, 'b')),
  };
  for (const auto& p : piezas) {
    // Each piece becomes the value of a text key, a numeric key and an ignored key, inside a
    // one-element batch.
    for (const std::string campo : {"src_ip", "ts", "extra"}) {
      const std::string texto = corchetes(con(campo, p));
      EXPECT_TRUE(iguales(leer_lote(texto), leer_lote_referencia(texto))) << texto;
    }
    EXPECT_TRUE(iguales(leer_lote(p), leer_lote_referencia(p))) << p;
  }
  // A long key arrives in parts too.
  const std::string largo = corchetes(con(std::string(9000, 'k'), "1"));
  EXPECT_TRUE(iguales(leer_lote(largo), leer_lote_referencia(largo)));

  // A fixed seed makes every damaged text the same on each run, so a text printed on failure can
  // be replayed.
  std::mt19937 azar(12345);
  const std::string base = corchetes(kBueno + "," + con("src_ip", "\"2001:db8::1\"") + "," +
                                     con("hmac", "\"\\u00e9\"") + "," + R"([5,"10.0.0.1",80,"udp",16,1500,128,"eth1"])");
  const char bytes[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '-', '0', '9', 'e', '.', ' ', 'u', '\x80', '\xff', '\0'};
  for (int i = 0; i < 20000; ++i) {
    std::string t = base;
    // Each trial applies one to three edits, each one overwriting, erasing or inserting one byte
    // at a random position; later edits see the text as earlier edits left it.
    const std::size_t n = 1 + azar() % 3;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t pos = azar() % t.size();
      switch (azar() % 3) {
        case 0: t[pos] = bytes[azar() % sizeof bytes]; break;
        case 1: t.erase(pos, 1); break;
        default: t.insert(pos, 1, bytes[azar() % sizeof bytes]); break;
      }
    }
    // ASSERT stops at the first disagreement, so the output shows one offending text.
    ASSERT_TRUE(iguales(leer_lote(t), leer_lote_referencia(t))) << t;
  }
}

}  // namespace
}  // namespace amenazas
