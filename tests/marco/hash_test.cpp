/*
 * Checks the digest, HMAC and hex helpers against fixed expected outputs, how strictly the
 * signature check treats the hex text it is given, and that feeding the streaming SHA-256 in
 * pieces of any size gives the same digest as a single call.
 */
#include "marco/hash.hpp"

#include <gtest/gtest.h>

namespace marco {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha3_256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hash, SignatureCheck) {
  const std::string clave = "clave\n";
  const std::string firma = hex(hmac_sha256(clave, "mensaje"));
  EXPECT_TRUE(verificar_firma(clave, "mensaje", firma));
  EXPECT_FALSE(verificar_firma("clave", "mensaje", firma));  // the newline is part of the key
  std::string mayus = firma;
  for (auto& c : mayus) c = static_cast<char>(std::toupper(c));
  // Only lowercase hex is accepted: the same digest in uppercase fails.
  EXPECT_FALSE(verificar_firma(clave, "mensaje", mayus));
  // Hex text one character short or one character long fails.
  EXPECT_FALSE(verificar_firma(clave, "mensaje", firma.substr(0, 63)));
  EXPECT_FALSE(verificar_firma(clave, "mensaje", firma + "0"));
  std::string con_espacio = firma;
  con_espacio.front() = ' ';
  EXPECT_FALSE(verificar_firma(clave, "mensaje", con_espacio));
  // An empty key is accepted and signs like any other key.
  EXPECT_TRUE(verificar_firma("", "m", hex(hmac_sha256("", "m"))));
  // A key longer than the block is replaced by its digest.
  const std::string larga(100, 'k');
  const Digest d = sha256(larga);
  const std::string como_digest(d.begin(), d.end());
  // Here the 100-byte key and its 32-byte digest must give the same MAC.
  EXPECT_EQ(hex(hmac_sha256(larga, "m")), hex(hmac_sha256(como_digest, "m")));
}

TEST(Hash, HexDecoding) {
  // Decoding accepts either case. Odd length or a non-hex character gives no value, and an empty
  // string gives an empty vector.
  EXPECT_EQ(desde_hex("00fFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(desde_hex("abc"));
  EXPECT_FALSE(desde_hex("zz"));
  EXPECT_EQ(desde_hex(""), std::vector<std::uint8_t>{});
}

// The streaming digest equals the one-call digest however the data is cut, and gives its
// result once.
TEST(Hash, StreamingSha256) {
  std::string datos;
  for (int i = 0; i < 1000; ++i) datos += static_cast<char>(i * 7);
  // Piece sizes of 63, 64 and 65 straddle the 64-byte block boundary; 1, 3 and the whole 1000
  // bytes cover the extremes.
  for (std::size_t trozo : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    Sha256 h;
    for (std::size_t i = 0; i < datos.size(); i += trozo) h.anadir(std::string_view(datos).substr(i, trozo));
    EXPECT_EQ(h.terminar(), sha256(datos)) << trozo;
    // A second call to terminar returns nullopt: the result is given only once.
    EXPECT_EQ(h.terminar(), std::nullopt);
  }
  Sha256 vacio;
  EXPECT_EQ(hex(*vacio.terminar()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace marco
