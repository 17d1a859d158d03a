/*
 * Lets the test binary run itself as a child. APOYO_HIJO objects fill the routine map during
 * static initialization. hijo starts /proc/self/exe with "--hijo NAME ARGS", and principal, called
 * from main, sends that form to the routine instead of to Google Test.
 */
#include "apoyo/hijo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

namespace apoyo {

namespace {

// A function-local static is built on first use, so registrations made from other files' static
// initializers never touch a map that is not yet built.
std::map<std::string, Rutina>& rutinas() {
  static std::map<std::string, Rutina> r;
  return r;
}

std::string este_binario() {
  char ruta[4096];
  const ssize_t n = ::readlink("/proc/self/exe", ruta, sizeof ruta - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  return std::string(ruta, static_cast<std::size_t>(n));
}

}  // namespace

RegistroHijo::RegistroHijo(const char* nombre, Rutina rutina) { rutinas()[nombre] = rutina; }

std::unique_ptr<Proceso> hijo(const std::string& nombre, const std::vector<std::string>& argumentos) {
  std::vector<std::string> argv = {este_binario(), "--hijo", nombre};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  // The child gets only this PATH plus whichever sanitizer options this process has, since Proceso
  // passes no other environment.
  Entorno e = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const char* opciones : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(opciones)) e[opciones] = v;
  return std::make_unique<Proceso>(std::move(argv), std::move(e));
}

int principal(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--hijo") {
    const auto r = rutinas().find(argv[2]);
    // An unknown routine name exits with 127.
    if (r == rutinas().end()) return 127;
    return r->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace apoyo

int main(int argc, char** argv) { return apoyo::principal(argc, argv); }
